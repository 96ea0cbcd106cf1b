// The ZMODEM sender on the bench: whole sends against a scripted receiver on COM1 that
// reads the sender's bytes with the codec's decoder and answers as rz does (hex headers,
// ZRPOS at once for a bad subpacket and nothing more until the next header), in virtual
// time, with the real driver, status screen and file layer.
#include "protocol/zmodem/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/codec.h"
#include "protocol/zmodem/send_state.h"
#include "tests/protocol/scripted_receiver.h"

namespace {

using namespace Zmodem;
using sender_test::Pattern;
using sender_test::TempFile;

uint8_t TypeOf(FrameType t) { return static_cast<uint8_t>(t); }

class ZmodemReceiver {
public:
    explicit ZmodemReceiver(platform::Bench& bench) : bench_(bench) {
        bench_.Com(1).onTransmit = [this](uint8_t b) { Take(b); };
    }
    ~ZmodemReceiver() { bench_.Com(1).onTransmit = nullptr; }

    // What ZRINIT offers.
    uint8_t caps = Caps::CANFDX | Caps::CANOVIO | Caps::CANFC32;
    uint16_t bufferSize = 0;
    // The answer to ZFILE: ZRPOS at startAt, or ZSKIP.
    bool skip = false;
    uint32_t startAt = 0;
    // Called for every data subpacket that checked, read or not (index from 0, the position
    // it would go to): true makes it bad.
    std::function<bool(size_t index, uint32_t pos, size_t length)> damage;
    // Answers to ZEOF to leave out (the line lost them).
    int eofAnswersLost = 0;
    uint64_t delayMs = 1;

    std::vector<uint8_t> sent;  // every byte the sender wrote
    std::vector<uint8_t> file;
    FileInfo info;
    std::vector<uint8_t> headers;  // the types of the good headers, in order
    std::vector<size_t> lengths;   // of the data subpackets that checked
    std::vector<SubpacketEnd> ends;
    // The most bytes ever sent past the last ZACK (for a receiver with a buffer).
    size_t mostAhead = 0;
    int overAndOut = 0;
    int cancels = 0;
    int zrposSent = 0;
    int rawControls = 0;  // control characters that came unescaped inside data subpackets
    // When each byte was written (virtual ms), and a hook on every good subpacket.
    std::vector<uint64_t> sentAtMs;
    std::function<void(size_t index)> onSubpacket;
    // An XOFF right after the ZRPOS that answers ZFILE, and its XON this much later (none:
    // never).
    uint64_t xonAfterMs = 0;
    static constexpr uint64_t NoXon = UINT64_MAX;
    uint64_t firstDataAtMs = 0;  // when the first data subpacket came

    size_t Count(FrameType t) const {
        return static_cast<size_t>(std::count(headers.begin(), headers.end(), TypeOf(t)));
    }

private:
    void Answer(const Header& h) { bench_.Com(1).FeedAt(bench_.NowMs() + delayMs, EncodeHeader(h)); }
    void Rpos() {
        ++zrposSent;
        Answer(PositionHeader(FrameType::ZRPOS, static_cast<uint32_t>(file.size())));
    }

    void Take(uint8_t b) {
        sent.push_back(b);
        sentAtMs.push_back(bench_.NowMs());
        const bool inData = decoder_.At == Decoder::State::Data && !inInfo_;
        if (inData && b != ZDLE && (b < 0x20 || (b >= 0x80 && b < 0xa0))) ++rawControls;
        const Event e = DecodeByte(decoder_, b);
        if (e == Event::Cancel) ++cancels;
        if (e == Event::OverAndOut) ++overAndOut;
        if (e == Event::Header && decoder_.HeaderGood) TakeHeader(decoder_.Got);
        if (e == Event::Subpacket) TakeSubpacket();
    }

    void TakeHeader(const Header& h) {
        headers.push_back(h.Type);
        const uint32_t pos = PositionOf(h);
        switch (static_cast<FrameType>(h.Type)) {
            case FrameType::ZRQINIT:
                Answer(InitHeader(caps, bufferSize));
                break;
            case FrameType::ZFILE:
                inInfo_ = true;
                break;
            case FrameType::ZDATA:
                inInfo_ = false;
                if (pos != file.size()) {
                    Rpos();
                    SeekHeader(decoder_);
                } else {
                    ignoring_ = false;
                    ackedAt_ = std::min(ackedAt_, file.size());
                }
                break;
            case FrameType::ZEOF:
                if (pos != file.size()) break;  // rz: an EOF out of place is passed over
                if (eofAnswersLost > 0) {
                    --eofAnswersLost;
                    break;
                }
                Answer(InitHeader(caps, bufferSize));
                break;
            case FrameType::ZFIN:
                Answer(FlagsHeader(FrameType::ZFIN, 0));
                break;
            default:
                break;
        }
    }

    void TakeSubpacket() {
        if (inInfo_) {
            inInfo_ = false;
            (void)ParseFileInfo(decoder_.Data.data(), decoder_.DataLength, info);
            if (skip) {
                Answer(FlagsHeader(FrameType::ZSKIP, 0));
            } else {
                file.resize(startAt, 0);
                ackedAt_ = startAt;
                Rpos();  // its hex header ends with an XON
                if (xonAfterMs != 0) bench_.Com(1).FeedAt(bench_.NowMs() + delayMs, {Ctl::XOFF});
                if (xonAfterMs != 0 && xonAfterMs != NoXon) {
                    bench_.Com(1).FeedAt(bench_.NowMs() + delayMs + xonAfterMs, {Ctl::XON});
                }
            }
            return;
        }
        if (ignoring_) return;
        const size_t index = checked_++;
        const bool bad = !decoder_.DataGood ||
                         (damage && damage(index, static_cast<uint32_t>(file.size()), decoder_.DataLength));
        if (bad) {
            ignoring_ = true;
            Rpos();
            SeekHeader(decoder_);
            return;
        }
        if (onSubpacket) onSubpacket(lengths.size());
        if (firstDataAtMs == 0) firstDataAtMs = bench_.NowMs();
        lengths.push_back(decoder_.DataLength);
        ends.push_back(decoder_.End);
        file.insert(file.end(), decoder_.Data.begin(),
                    decoder_.Data.begin() + static_cast<long>(decoder_.DataLength));
        mostAhead = std::max(mostAhead, file.size() - ackedAt_);
        if (decoder_.End == SubpacketEnd::ZCRCQ || decoder_.End == SubpacketEnd::ZCRCW) {
            ackedAt_ = file.size();
            Answer(PositionHeader(FrameType::ZACK, static_cast<uint32_t>(file.size())));
        }
    }

    platform::Bench& bench_;
    Decoder decoder_;
    bool inInfo_ = false;
    bool ignoring_ = false;
    size_t ackedAt_ = 0;
    size_t checked_ = 0;
};

// A whole send with /Z; the receiver's first answer comes as the ZRQINIT arrives.
int RunZmodemSend(platform::Bench& bench, const TempFile& file) {
    return bench.Run([&] {
        sender_test::TakePort();
        Transfer.Given.Zmodem = true;
        SendFile(file.Path());
    });
}

bool EndsWithCancel(const std::vector<uint8_t>& sent) {
    const size_t n = sizeof CancelSequence;
    if (sent.size() < n) return false;
    return std::equal(std::begin(CancelSequence), std::end(CancelSequence),
                      sent.end() - static_cast<long>(n));
}

struct CleanCase {
    size_t size;
    uint8_t caps;
};

// Clean sends: the whole file with its exact length, in the form the ZRINIT asked for; the
// session starts with "rz\r" and ZRQINIT and ends with ZFIN and "OO".
TEST(ZmodemSender, CleanSendsGiveTheExactFileAndEndTheSession) {
    const uint8_t full = Caps::CANFDX | Caps::CANOVIO | Caps::CANFC32;
    const std::vector<CleanCase> cases = {
        {0, full},
        {1, full},
        {1023, full},
        {1024, full},
        {1025, full},
        {20000, full},
        {3000, Caps::CANFDX | Caps::CANOVIO},  // CRC-16
        {3000, full | Caps::ESCCTL},
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " caps " + std::to_string(c.caps));
        platform::Bench bench;
        ZmodemReceiver peer(bench);
        peer.caps = c.caps;
        const std::vector<uint8_t> bytes = Pattern(c.size, 3);
        TempFile file(bytes);
        EXPECT_EQ(RunZmodemSend(bench, file), -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.file, bytes);
        EXPECT_EQ(peer.info.Name, "DATA.BIN");
        EXPECT_EQ(peer.info.Length, static_cast<int64_t>(c.size));
        EXPECT_GT(peer.info.Modified, 0);
        EXPECT_EQ(peer.info.FilesLeft, 1);
        EXPECT_EQ(peer.info.BytesLeft, static_cast<int64_t>(c.size));
        ASSERT_GE(peer.sent.size(), 3u);
        EXPECT_EQ(std::string(peer.sent.begin(), peer.sent.begin() + 3), "rz\r");
        EXPECT_EQ(peer.headers.front(), TypeOf(FrameType::ZRQINIT));
        EXPECT_EQ(peer.Count(FrameType::ZFILE), 1u);
        EXPECT_EQ(peer.Count(FrameType::ZEOF), 1u);
        EXPECT_EQ(peer.Count(FrameType::ZFIN), 1u);
        EXPECT_EQ(peer.overAndOut, 1);
        EXPECT_EQ(peer.cancels, 0);
        for (size_t n : peer.lengths) EXPECT_LE(n, 1024u);
        // Under ESCCTL every control character of the data goes out escaped.
        if ((c.caps & Caps::ESCCTL) != 0) {
            EXPECT_EQ(peer.rawControls, 0);
        } else if (c.size > 1000) {
            EXPECT_GT(peer.rawControls, 0);
        }
    }
}

// A receiver with a buffer: never more than its size past the last ZACK, each burst
// ended with ZCRCW.
TEST(ZmodemSender, ReceiverBufferIsNeverOverrun) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.bufferSize = 2048;
    const std::vector<uint8_t> bytes = Pattern(10000, 5);
    TempFile file(bytes);
    EXPECT_EQ(RunZmodemSend(bench, file), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, bytes);
    EXPECT_LE(peer.mostAhead, 2048u);
    EXPECT_GE(std::count(peer.ends.begin(), peer.ends.end(), SubpacketEnd::ZCRCW), 4);
}

// Bad subpackets: the data again from the receiver's position at once, in shorter
// subpackets while errors come, and the file whole.
TEST(ZmodemSender, BadSubpacketsGoBackAndShortenTheSubpackets) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.damage = [](size_t index, uint32_t, size_t) { return index == 2 || index == 4 || index == 6; };
    const std::vector<uint8_t> bytes = Pattern(30000, 9);
    TempFile file(bytes);
    EXPECT_EQ(RunZmodemSend(bench, file), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, bytes);
    EXPECT_EQ(peer.zrposSent, 1 + 3);  // the answer to ZFILE, and one for each bad subpacket
    EXPECT_EQ(peer.Count(FrameType::ZDATA), 4u);
    // 1024, then 512, 256 and 128 (or less while go-backs to one place repeat) after the
    // three errors.
    for (size_t n : {512u, 256u}) {
        EXPECT_NE(std::find(peer.lengths.begin(), peer.lengths.end(), n), peer.lengths.end()) << n;
    }
    EXPECT_LE(*std::min_element(peer.lengths.begin(), peer.lengths.end() - 1), 128u);
    EXPECT_EQ(peer.lengths.front(), 1024u);
}

// A receiver that finds every subpacket past 4 KiB bad gets a bounded number of tries,
// then the cancel; the send fails.
TEST(ZmodemSender, EndlessGoBacksGiveUpWithTheCancel) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.damage = [](size_t, uint32_t pos, size_t) { return pos >= 4096; };
    TempFile file(Pattern(10000, 2));
    EXPECT_EQ(RunZmodemSend(bench, file), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file.size(), 4096u);
    EXPECT_LT(peer.zrposSent, 40);
    EXPECT_TRUE(EndsWithCancel(peer.sent));
    EXPECT_STREQ(EndingReason(), EndReasons::TooManyErrors);
}

// A lost answer to ZEOF costs a round trip or so, not the receiver's ten seconds.
TEST(ZmodemSender, LostEofAnswerIsAskedAgainSoon) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.eofAnswersLost = 1;
    const std::vector<uint8_t> bytes = Pattern(5000, 4);
    TempFile file(bytes);
    uint64_t endMs = 0;
    EXPECT_EQ(bench.Run([&] {
        sender_test::TakePort();
        Transfer.Given.Zmodem = true;
        SendFile(file.Path());
        endMs = bench.NowMs();
    }),
              -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, bytes);
    // The ZEOF again, after a ZDATA at what the receiver is known to hold (its ZRPOS
    // says it has it all).
    EXPECT_GE(peer.Count(FrameType::ZEOF), 2u);
    EXPECT_LE(peer.Count(FrameType::ZEOF), 3u);
    EXPECT_LT(endMs, 4000u);
}

// The receiver's answers that end the file: ZSKIP (it has the file: no failure), a ZRPOS
// past the end (refused: the send fails with the cancel).
TEST(ZmodemSender, SkipIsNoFailureAndAPositionPastTheEndIsRefused) {
    {
        platform::Bench bench;
        ZmodemReceiver peer(bench);
        peer.skip = true;
        TempFile file(Pattern(3000, 1));
        EXPECT_EQ(RunZmodemSend(bench, file), -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_TRUE(ZmodemSkipped());
        EXPECT_EQ(peer.Count(FrameType::ZDATA), 0u);
        EXPECT_EQ(peer.Count(FrameType::ZFIN), 1u);
        EXPECT_EQ(peer.overAndOut, 1);
    }
    {
        platform::Bench bench;
        ZmodemReceiver peer(bench);
        peer.startAt = 3001;
        TempFile file(Pattern(3000, 1));
        EXPECT_EQ(RunZmodemSend(bench, file), -1);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_EQ(peer.Count(FrameType::ZDATA), 0u);
        EXPECT_TRUE(EndsWithCancel(peer.sent));
    }
}

// A resume: the data from the position the receiver answers ZFILE with.
TEST(ZmodemSender, StartsFromTheReceiversPosition) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.startAt = 2048;
    const std::vector<uint8_t> bytes = Pattern(5000, 6);
    TempFile file(bytes);
    EXPECT_EQ(RunZmodemSend(bench, file), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    ASSERT_EQ(peer.file.size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin() + 2048, bytes.end(), peer.file.begin() + 2048));
}

// Without /Z: a whole ZRINIT heard while the send waits for its start signal starts
// ZMODEM (rz started first); ZMODEM's bytes count neither as start signals nor as
// stray characters.
TEST(ZmodemSender, PlainSendHearingZrinitSpeaksZmodem) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    const std::vector<uint8_t> bytes = Pattern(4000, 8);
    TempFile file(bytes);
    EXPECT_EQ(bench.Run([&] {
        sender_test::TakePort();
        // A binary ZRINIT (its 'C' is no CRC offer), then rz's hex one.
        std::vector<uint8_t> start = EncodeHeader(InitHeader(peer.caps, 0));
        Header binary = InitHeader(peer.caps, 0);
        binary.Form = HeaderForm::Binary32;
        Escaper escaper;
        std::vector<uint8_t> first = EncodeHeader(binary, escaper);
        first.back() ^= 0x01;  // damaged: no start
        first.insert(first.end(), start.begin(), start.end());
        bench.Com(1).FeedAt(bench.NowMs() + 1000, first);
        SendFile(file.Path());
    }),
              -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(Transfer.Mode, TransferMode::Zmodem);
    EXPECT_EQ(peer.file, bytes);
    EXPECT_EQ(peer.Count(FrameType::ZRQINIT), 0u);
    EXPECT_EQ(peer.overAndOut, 1);
}

// Ctrl-X in the middle of the data: the cancel, and a failed send.
TEST(ZmodemSender, CtrlXCancelsWithTheCancelSequence) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.delayMs = 50;
    TempFile file(Pattern(200000, 2));
    bench.PressKeyAt(200, static_cast<char>(Ctl::CtrlX));
    EXPECT_EQ(RunZmodemSend(bench, file), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_EQ(peer.Count(FrameType::ZEOF), 0u);
    EXPECT_TRUE(EndsWithCancel(peer.sent));
    EXPECT_STREQ(EndingReason(), EndReasons::UserCancel);
}

// The receiver's XOFF holds the output until its XON, or about ten seconds without one;
// the file is whole after it.
TEST(ZmodemSender, XoffHoldsTheOutputUntilXon) {
    for (const uint64_t xonAfter : {uint64_t{2000}, ZmodemReceiver::NoXon}) {
        SCOPED_TRACE(xonAfter == ZmodemReceiver::NoXon ? "no XON" : "XON after 2 s");
        platform::Bench bench;
        ZmodemReceiver peer(bench);
        peer.xonAfterMs = xonAfter;
        const std::vector<uint8_t> bytes = Pattern(30000, 12);
        TempFile file(bytes);
        EXPECT_EQ(RunZmodemSend(bench, file), -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.file, bytes);
        const uint64_t held = xonAfter == ZmodemReceiver::NoXon ? 10000 : 2000;
        EXPECT_GE(peer.firstDataAtMs, held);
        EXPECT_LT(peer.firstDataAtMs, held + 1000);
    }
}

// A lost carrier ends the send at once: a failure, no ZEOF, no cancel on a line that is gone.
TEST(ZmodemSender, LostCarrierEndsTheSend) {
    platform::Bench bench;
    ZmodemReceiver peer(bench);
    peer.onSubpacket = [&](size_t index) {
        if (index == 2) bench.Com(1).carrier = false;
    };
    TempFile file(Pattern(30000, 13));
    EXPECT_EQ(RunZmodemSend(bench, file), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_EQ(peer.Count(FrameType::ZEOF), 0u);
    EXPECT_EQ(peer.cancels, 0);
    EXPECT_STREQ(EndingReason(), EndReasons::CarrierLost);
}

}  // namespace
