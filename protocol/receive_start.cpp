// The start of a receive (see receive_start.h): the three offers, and the byte-level
// checks of the line that the packet loop uses too.
#include "protocol/receive_start.h"

#include <string_view>

#include "display/status.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "protocol/mode.h"
#include "protocol/receive_state.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/receiver.h"
#include "serial/serial_port.h"

namespace {

namespace Tries {
inline constexpr int Windowed = 4;
inline constexpr int Crc = 3;
inline constexpr int Checksum = 4;
}  // namespace Tries

// Longer than the gap between two bytes of a packet at 300 baud (33 ms), short enough
// not to be felt at the end of a transfer or behind a damaged packet.
inline constexpr uint16_t EotQuietMs = 50;

namespace Text {
inline constexpr std::string_view TryingCrc = "Trying CRC Xmodem.";
inline constexpr std::string_view TryingChecksum = "Trying Checksum Xmodem.";
// Over "Press ^X to quit" the moment the user's cancel is taken: the Last Error line
// then says "^X entered." and, after a cancel in the windowed offers, "Cancel
// received.", which alone would read as the sender's cancel.
inline constexpr std::string_view Cancelling = "Cancelling, as requested.";
// The 1K and YMODEM mode texts are written over an offer's text: 14 characters would
// leave "dem." of "Trying CRC Xmodem." behind.
static_assert(TextsOf(TransferMode::OneK).Receive.size() == TryingChecksum.size() &&
              TextsOf(TransferMode::Ymodem).Receive.size() == TryingChecksum.size() &&
              TextsOf(TransferMode::Zmodem).Receive.size() == TryingChecksum.size());
}  // namespace Text

ReceiveState& R = Receiving;

// What the offers have seen so far.
struct Offers {
    bool strayBytes = false;  // bytes other than the awaited ones have come
    bool emptyFile = false;   // the answer was an empty file's EOT
    bool zmodem = false;      // a ZMODEM sender's ZRQINIT or ZFILE came
};

// A byte the offers read, as the ZMODEM decoder sees it. True when it completes a
// ZMODEM sender's header.
bool ZmodemAnswer(int16_t c, Offers& seen) {
    if (c < 0 || !ZmodemHeard(static_cast<uint8_t>(c))) return false;
    seen.zmodem = true;
    return true;
}

// A sender with an empty file answers the start signal with its EOT at once: it has no
// packet to mark with SYN or SOH. Only an EOT on a line that has brought nothing else
// counts so: one that follows other bytes is more likely the data of a packet whose
// start was damaged, and must not end the file before it began.
bool EmptyFileAnswer(Offers& seen) {
    if (R.RxChar < 0) return false;
    if (R.RxChar == Ctl::EOT && !seen.strayBytes && EotStandsAlone()) return true;
    seen.strayBytes = true;
    return false;
}

// A windowed sender answers 'W' with its first packets in one burst, so a byte other
// than SYN, CAN or an empty file's EOT is the rest of a packet whose SYN was damaged or
// lost, or line noise ahead of one. Read one byte per offer, a single packet's bytes
// would use up every offer, the CRC ones too, in a few milliseconds, and the receive
// would settle on checksum mode against a sender that ignores its NAKs. So the rest is
// passed over as a rejected windowed packet is: up to the next SYN, which starts the
// next packet and settles windowed mode at once, or until the line falls quiet (the
// sender waits for a reply, or for the next offer), and never past the offer's own
// time limit, so that a sender that never stops cannot hold the start. Its data may
// hold raw CAN and EOT; a sender that cancels sends CAN in a burst, so three in a row,
// or two followed by quiet, end the start as a CAN answering the offer does. RxChar
// ends as SYN, CAN (also for a lost carrier or ^X), or none.
void PassOverStray(uint32_t offered, Offers& seen) {
    int cans = 0;
    R.RxChar = LineNone;
    while (BiosTicks() - offered < Wait::StartSignalTicks) {
        int16_t c = LineNone;
        ReadByte(c, Wait::PacketGap);
        if (!CarrierOn() || CtrlXWaiting()) {
            R.RxChar = Ctl::CAN;
            return;
        }
        if (c < 0) {
            if (cans >= 2) R.RxChar = Ctl::CAN;
            return;
        }
        if (ZmodemAnswer(c, seen)) return;
        // A ZMODEM header holds one ZDLE, which is CAN.
        cans = c == Ctl::CAN && !ZmodemReading() ? cans + 1 : 0;
        if (c == Ctl::SYN || cans == 3) {
            R.RxChar = c;
            return;
        }
    }
}

// The windowed offers, unless the receive was asked to start with CRC: a plain sender's
// own patience may be shorter than the windowed offers take. RxChar ends as SYN, CAN
// (also for ^X or a lost carrier), an empty file's EOT, or anything else.
void OfferWindowed(Offers& seen) {
    const int tries = Transfer.Given.CrcFirst ? 0 : Tries::Windowed;
    for (int i = 0; i < tries; ++i) {
        const uint32_t offered = BiosTicks();
        SendRaw(Ctl::StartWindowed);
        ReadByte(R.RxChar, Wait::StartSignal);
        if (!CarrierOn()) R.RxChar = Ctl::CAN;
        if (CtrlXWaiting()) R.RxChar = Ctl::CAN;
        if (ZmodemAnswer(R.RxChar, seen)) return;
        seen.emptyFile = EmptyFileAnswer(seen);
        if (R.RxChar == Ctl::SYN || R.RxChar == Ctl::CAN || seen.emptyFile) return;
        if (R.RxChar >= 0) {
            PassOverStray(offered, seen);
            if (R.RxChar == Ctl::SYN || R.RxChar == Ctl::CAN || seen.zmodem) return;
        }
    }
}

// A byte that begins a ZMODEM header: the rest of the header is read with it (while bytes
// follow within the gap inside a packet), so that its bytes do not each take an offer.
// True when it was a ZMODEM sender's header.
bool ReadZmodemHeader(Offers& seen) {
    if (ZmodemAnswer(R.RxChar, seen)) return true;
    while (ZmodemReading() && ByteWithin(static_cast<uint16_t>(Wait::PacketGap * 1024))) {
        int16_t c = LineNone;
        ReadByte(c, 0);
        if (ZmodemAnswer(c, seen)) return true;
    }
    return false;
}

// The CRC or the checksum offers: signal, each awaited `wait` seconds, `tries` times.
// False when ^X or a lost carrier ended them.
bool OfferPlain(uint8_t signal, int tries, int16_t wait, Offers& seen) {
    for (int i = 0; i < tries; ++i) {
        SendRaw(signal);
        ReadByte(R.RxChar, wait);
        if (!CarrierOn() || CtrlXWaiting()) return false;
        if (ReadZmodemHeader(seen)) return true;
        seen.emptyFile = EmptyFileAnswer(seen);
        if (LayoutStarted() || R.RxChar == Ctl::CAN || seen.emptyFile) break;
    }
    return true;
}

}  // namespace

void RecvError(std::string_view text) {
    R.ErrorCount = static_cast<int16_t>(R.ErrorCount + 1);
    // The block expected next, which the NAK asks for.
    RecvErrorShown(text, static_cast<int64_t>(R.BlocksReceived) + 1, R.ErrorCount);
}

// Clears the Last Error line over the longest text it shows, "Sequence complement
// error." (26 characters); 25 blanks would leave its full stop behind.
constexpr std::string_view BlankError = "                          ";
static_assert(BlankError.size() == 26);

void ShowReceivedProgress() {
    NumText = RightAligned(R.BlocksReceived, 4);
    RecvReceived(NumText, R.BlocksReceived);
    if (R.ErrorCount == 0) return;
    R.ErrorCount = 0;
    // Right-aligned in 3 like every count on this line: a bare "0" written over "  9"
    // would leave "0 9" on the screen.
    NumText = RightAligned(0, 3);
    RecvField(RecvFields::Errors, NumText);
    RecvField(RecvFields::LastError, BlankError);
}

namespace {

inline constexpr int CancelPairs = 3;
inline constexpr uint16_t CancelPauseMs = 5;

}  // namespace

// Tells a sender that keeps sending that the receive is over: one CAN pair to a quiet
// line, up to three to a sender that goes on.
void CancelSender() {
    R.SenderTold = true;
    for (int i = 0; i < CancelPairs; ++i) {
        SendRepeat(Ctl::CAN, 2);
        Delay(CancelPauseMs);
        int16_t reply = LineNone;
        ReadByte(reply, Wait::CancelReply);
        if (reply == Ctl::CAN || reply == LineNone) break;
    }
}

bool CtrlXWaiting() {
    if (!TakeCancelKey()) return false;
    if (Transfer.LastKey != Ctl::CtrlX) RecvNotice(Text::Cancelling);
    Transfer.LastKey = Ctl::CtrlX;
    return true;
}

bool ByteFollows() { return ByteWithin(EotQuietMs); }

bool EotStandsAlone() { return !ByteFollows(); }

const PacketLayout* LayoutStarted() { return Packet::LayoutOf(R.RxChar, Transfer.WindowedMode); }

Start OfferModes() {
    Offers seen;
    OfferWindowed(seen);
    if (!CarrierOn()) {
        R.RxChar = Ctl::CAN;
        return Start::Finish;
    }
    if (seen.zmodem) return Start::Zmodem;
    if (R.RxChar == Ctl::SYN || seen.emptyFile) return Start::Receive;
    if (R.RxChar == Ctl::CAN) return Start::Finish;

    Transfer.WindowedMode = false;
    RecvField(RecvFields::Mode, Text::TryingCrc);
    if (!OfferPlain(Ctl::StartCrc, Tries::Crc, Wait::StartSignal, seen)) return Start::Finish;
    if (seen.zmodem) return Start::Zmodem;
    if (R.RxChar == Ctl::CAN) return Start::Finish;
    if (LayoutStarted() || seen.emptyFile) return Start::Receive;

    // Whatever comes of the checksum offers, the receive goes on in checksum mode.
    Transfer.CrcMode = false;
    RecvField(RecvFields::Mode, Text::TryingChecksum);
    if (!OfferPlain(Ctl::NAK, Tries::Checksum, Wait::ChecksumSignal, seen)) return Start::Finish;
    if (seen.zmodem) return Start::Zmodem;
    // An EOT that is not an empty file's answer is a stray byte like any other.
    if (R.RxChar == Ctl::EOT && !seen.emptyFile) R.RxChar = LineNone;
    return Start::Receive;
}
