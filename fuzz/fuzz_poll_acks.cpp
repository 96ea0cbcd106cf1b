// Fuzz target: the sender's reply tracking (PollAcks), fed the receiver's replies.
//
// Input:
//   byte 0, flags: bit 0 windowed mode (else plain XMODEM); bits 1-2 the reply
//     character pending from before (none, ACK, NAK, CAN); bit 3 an XOFF hold in
//     force; bit 4 Ctrl-X typed during the run; bit 5 the carrier drops during it
//   bytes 1-3: LastAcked (any block number a file can reach, below 2^24)
//   byte 4: packets outstanding at the start (up to the window: 4, or 1 in plain mode)
//   byte 5: ErrorCount at the start (0 to 9)
//   byte 6: blocks of the file beyond those already sent
//   then rounds of [control][replies]: control bits 0-3 the number of reply bytes
//   that follow (0 to 15), bits 4-5 the blocks the sender sends before the round (as
//   far as its window and the file allow), bits 6-7 the call's waitMs (0, 1, 10, 15).
//   In the last round Ctrl-X is pressed and the carrier dropped, when asked for.
//
// Between two calls the counters keep the invariant of protocol/reply_tracking.h, here
// read against the highest block the harness has sent. The error count never wraps, a
// cancel stays latched, and Ctrl-X ends any hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bench.h"
#include "protocol/packet.h"
#include "protocol/reply_reader.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"
#include "tests/protocol/testing_com1.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    const TransferState& t = Transfer;
    const SendState& s = Sending;
    std::fprintf(stderr,
                 "reply tracking invariant broken: %s (windowed %d, LastAcked %d, LastSent %d, "
                 "ErrorCount %d)\n",
                 what, t.WindowedMode, static_cast<int>(s.Window.LastAcked),
                 static_cast<int>(s.Window.LastSent), static_cast<int>(s.ErrorCount));
    std::abort();
}

constexpr int16_t kWaits[4] = {0, 1, 10, 15};
constexpr int16_t kPending[4] = {LineNone, Ctl::ACK, Ctl::NAK, Ctl::CAN};
constexpr size_t kHeader = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return -1;
    const uint8_t flags = data[0];
    const bool windowed = flags & 0x01;
    const int16_t pending = kPending[(flags >> 1) & 3];
    const bool xoff = flags & 0x08;
    const bool ctrlX = flags & 0x10;
    const bool hangUp = flags & 0x20;
    const int32_t window = windowed ? 4 : 1;
    const int32_t lastAcked = data[1] << 16 | data[2] << 8 | data[3];
    const int32_t outstanding = data[4] % (window + 1);
    const int16_t errors = data[5] % 10;
    const int32_t total = lastAcked + outstanding + data[6];

    platform::Bench bench;
    platform::ScriptedLine& line = bench.Com(1);
    const int rc = bench.Run([&] {
        testing_com1::TakeCom1();
        ShowSendScreen("DATA.BIN");

        TransferState& t = Transfer;
        SendState& s = Sending;
        t.WindowedMode = windowed;
        t.CrcMode = true;
        s.SeqMask = windowed ? 3 : 0;
        s.TotalBlocks = total;
        s.Window.LastAcked = lastAcked;
        s.Window.SureAcked = lastAcked;
        s.Window.LastSent = lastAcked + outstanding;
        s.ErrorCount = errors;
        s.PrevChar = pending;
        s.XoffHeld = xoff;

        int32_t highestSent = s.Window.LastSent;
        int32_t ackedBefore = s.Window.LastAcked;
        int32_t sureBefore = s.Window.SureAcked;
        bool abortedBefore = false;
        size_t at = kHeader;
        while (at < size) {
            const uint8_t control = data[at++];
            const size_t replies = control & 0x0F;
            // The sender's main loop: new packets while the window and the file allow.
            for (int n = (control >> 4) & 3; n > 0; --n) {
                if (s.Window.LastSent - s.Window.LastAcked >= window || s.Window.LastSent >= s.TotalBlocks)
                    break;
                ++s.Window.LastSent;
            }
            if (s.Window.LastSent > highestSent) highestSent = s.Window.LastSent;
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < replies && at < size; ++i) bytes.push_back(data[at++]);
            line.Feed(bytes);
            const bool last = at >= size;
            if (last && ctrlX) bench.PressKey(24);
            if (last && hangUp) line.carrier = false;

            PollAcks(kWaits[control >> 6]);

            if (s.Window.LastAcked > highestSent) Broken("a block acknowledged that was never sent");
            if (s.Window.LastSent > highestSent) Broken("LastSent beyond what was sent");
            if (s.Window.SureAcked < sureBefore) Broken("SureAcked moved back");
            if (windowed) {
                if (s.Window.SureAcked > s.Window.LastAcked) Broken("SureAcked beyond LastAcked");
                if (s.Window.LastAcked > s.Window.LastSent) Broken("LastAcked beyond LastSent");
                if (s.Window.LastSent - s.Window.SureAcked > 2 * window)
                    Broken("more outstanding than two windows");
            } else {
                if (s.Window.LastAcked < ackedBefore) Broken("LastAcked moved back");
                if (s.Window.SureAcked != s.Window.LastAcked)
                    Broken("a plain acknowledgement not taken as sure");
                const int32_t floor = s.Window.LastAcked > 0 ? s.Window.LastAcked - 1 : 0;
                if (s.Window.LastSent < floor)
                    Broken("plain NAKs went back past the last block acknowledged");
            }
            if (s.ErrorCount < 0) Broken("error count wrapped");
            if (abortedBefore && !s.Aborted) Broken("cancel cleared");
            if (last && ctrlX && (!s.Aborted || s.XoffHeld)) Broken("Ctrl-X did not cancel and release");
            ackedBefore = s.Window.LastAcked;
            sureBefore = s.Window.SureAcked;
            abortedBefore = s.Aborted;
        }
    });
    if (rc != -1) Broken("the poll ended the program or stalled");
    return 0;
}
