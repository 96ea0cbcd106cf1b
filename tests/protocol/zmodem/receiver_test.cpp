// The ZMODEM receiver on the bench: whole receives from a scripted sender on COM1 that
// reads the receiver's headers with the codec's decoder and answers as sz does (ZFILE on
// ZRINIT, the data from a ZRPOS streamed with ZCRCG and closed by ZCRCE, ZEOF, ZFIN on
// the ZRINIT after it, "OO" on ZFIN), in virtual time, with the real driver, status screen
// and file layer. A test may rewrite any frame before it goes out, or lose it.
#include "protocol/zmodem/receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/bench.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/codec.h"
#include "protocol/zmodem/receive_state.h"
#include "tests/protocol/testing_receive.h"

namespace {

using namespace Zmodem;
using receiver_test::FieldLog;
using receiver_test::ReceiverBench;
using receiver_test::TakeCom1;

uint8_t TypeOf(FrameType t) { return static_cast<uint8_t>(t); }

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> RandomFile(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    return data;
}

constexpr int64_t Mtime = 1704164645;  // 2024-01-02 03:04:05 UTC

// What the scripted sender writes, frame by frame: a test's mangle sees each one (its kind
// and how many of that kind went before) and may change or empty it.
enum class Frame { Init, File, Data, Eof, Fin, OverAndOut };

class ZmodemSender {
public:
    ZmodemSender(platform::Bench& bench, std::vector<uint8_t> file) : file(std::move(file)), bench_(bench) {
        FileInfo i;
        i.Name = "report.dat";
        i.Length = static_cast<int64_t>(this->file.size());
        i.Modified = Mtime;
        i.FileMode = 0100644;
        i.FilesLeft = 1;
        i.BytesLeft = i.Length;
        info = BuildFileInfo(i);
        bench_.Com(1).onTransmit = [this](uint8_t b) { Take(b); };
    }
    ~ZmodemSender() { bench_.Com(1).onTransmit = nullptr; }

    std::vector<uint8_t> file;
    std::vector<uint8_t> info;  // the ZFILE subpacket's data
    size_t subpacket = 1024;
    bool crc32 = true;  // when ZRINIT offers it
    int files = 1;      // files in the batch: the next ZRINIT brings the next ZFILE
    std::function<void(Frame, int, std::vector<uint8_t>&)> mangle;
    uint64_t delayMs = 1;

    std::vector<uint8_t> received;  // every byte the receiver wrote
    std::vector<Header> headers;    // the receiver's good headers, in order
    std::vector<uint64_t> headerMs;
    int cancels = 0;

    size_t Count(FrameType t) const {
        return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                                 [&](const Header& h) { return h.Type == TypeOf(t); }));
    }

    // Sends bytes as a frame of the kind given, through mangle, delayMs from now.
    void Send(Frame kind, std::vector<uint8_t> bytes) {
        const int n = sentOf_[static_cast<int>(kind)]++;
        if (mangle) mangle(kind, n, bytes);
        if (!bytes.empty()) bench_.Com(1).FeedAt(bench_.NowMs() + delayMs, bytes);
    }

    HeaderForm Form() const {
        return crc32 && (caps_ & Caps::CANFC32) ? HeaderForm::Binary32 : HeaderForm::Binary16;
    }
    bool Crc32() const { return Form() == HeaderForm::Binary32; }

private:
    void Take(uint8_t b) {
        received.push_back(b);
        const Event e = DecodeByte(decoder_, b);
        if (e == Event::Cancel) ++cancels;
        if (e != Event::Header || !decoder_.HeaderGood) return;
        headers.push_back(decoder_.Got);
        headerMs.push_back(bench_.NowMs());
        Answer(decoder_.Got);
    }

    void SendFile() {
        Escaper escaper;
        std::vector<uint8_t> bytes = EncodeHeader(FlagsHeader(FrameType::ZFILE, 0, 0, 0, 0, Form()), escaper);
        const std::vector<uint8_t> data = EncodeSubpacket(info, SubpacketEnd::ZCRCW, Crc32(), escaper);
        bytes.insert(bytes.end(), data.begin(), data.end());
        Send(Frame::File, bytes);
    }

    void SendData(uint32_t from) {
        Escaper escaper;
        std::vector<uint8_t> bytes = EncodeHeader(PositionHeader(FrameType::ZDATA, from, Form()), escaper);
        size_t at = std::min<size_t>(from, file.size());
        do {
            const size_t n = std::min(subpacket, file.size() - at);
            const std::vector<uint8_t> chunk(file.begin() + static_cast<long>(at),
                                             file.begin() + static_cast<long>(at + n));
            at += n;
            const SubpacketEnd end = at == file.size() ? SubpacketEnd::ZCRCE : SubpacketEnd::ZCRCG;
            const std::vector<uint8_t> sub = EncodeSubpacket(chunk, end, Crc32(), escaper);
            bytes.insert(bytes.end(), sub.begin(), sub.end());
        } while (at < file.size());
        Send(Frame::Data, bytes);
        Send(Frame::Eof,
             EncodeHeader(PositionHeader(FrameType::ZEOF, static_cast<uint32_t>(file.size()), Form())));
    }

    void Answer(const Header& h) {
        switch (static_cast<FrameType>(h.Type)) {
            case FrameType::ZRINIT:
                caps_ = h.Data[ZF0];
                if (filesSent_ < files && (filesSent_ == 0 || eofSeen_)) {
                    ++filesSent_;
                    eofSeen_ = false;
                    SendFile();
                } else if (filesSent_ == files && (eofSeen_ || files == 0)) {
                    Send(Frame::Fin, EncodeHeader(FlagsHeader(FrameType::ZFIN, 0)));
                } else {
                    SendFile();  // the ZRINIT again: the ZFILE was lost
                }
                break;
            case FrameType::ZRPOS:
                eofSeen_ = true;
                SendData(PositionOf(h));
                break;
            case FrameType::ZSKIP:
                eofSeen_ = true;
                if (filesSent_ == files) Send(Frame::Fin, EncodeHeader(FlagsHeader(FrameType::ZFIN, 0)));
                break;
            case FrameType::ZNAK:
                SendFile();
                break;
            case FrameType::ZFIN:
                Send(Frame::OverAndOut, {'O', 'O'});
                break;
            default:
                break;
        }
    }

    platform::Bench& bench_;
    Decoder decoder_;
    uint8_t caps_ = 0;
    int filesSent_ = 0;
    bool eofSeen_ = false;
    int sentOf_[6] = {};
};

class ZmodemReceive : public ReceiverBench {
public:
    // A receive with /Z (or, zmodem false, without a switch).
    int ReceiveZmodem(bool zmodem = true) {
        return bench.Run([&] {
            TakeCom1();
            Transfer.Given.Zmodem = zmodem;
            ReceiveFile(path);
        });
    }
    int64_t FileTime() const {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
    }
    void ExpectWhole(const std::vector<uint8_t>& data) {
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_TRUE(Receiving.ReceiveDone);
        EXPECT_EQ(Transfer.Mode, TransferMode::Zmodem);
        EXPECT_EQ(FileBytes(), data);
        EXPECT_EQ(FileTime(), Mtime);
    }
    void ExpectFailed() {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_FALSE(FileExists());
    }
    int rc = 0;
};

// The cancel sequence somewhere in what the receiver wrote.
bool SentCancel(const std::vector<uint8_t>& bytes) {
    const std::vector<uint8_t> cancel(std::begin(CancelSequence), std::end(CancelSequence));
    return std::search(bytes.begin(), bytes.end(), cancel.begin(), cancel.end()) != bytes.end();
}

struct WholeCase {
    const char* what;
    size_t size;
    bool crc32;
    size_t subpacket;
};
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.what; }

class ZmodemWhole : public ZmodemReceive, public ::testing::WithParamInterface<WholeCase> {};

TEST_P(ZmodemWhole, FileComesWithItsLengthAndTime) {
    const WholeCase& c = GetParam();
    const std::vector<uint8_t> data = RandomFile(c.size, static_cast<unsigned>(c.size));
    ZmodemSender peer(bench, data);
    peer.crc32 = c.crc32;
    peer.subpacket = c.subpacket;
    rc = ReceiveZmodem();
    ExpectWhole(data);
    // ZRINIT offers CRC-32 and full streaming; ZRPOS asks from 0; ZFIN ends it.
    ASSERT_FALSE(peer.headers.empty());
    EXPECT_EQ(peer.headers[0].Type, TypeOf(FrameType::ZRINIT));
    EXPECT_EQ(peer.headers[0].Data[ZF0], Caps::CANFDX | Caps::CANOVIO | Caps::CANFC32);
    EXPECT_EQ(PositionOf(peer.headers[0]) & 0xffff, 0u);
    EXPECT_EQ(peer.Count(FrameType::ZRPOS), 1u);
    EXPECT_EQ(peer.headers.back().Type, TypeOf(FrameType::ZFIN));
    EXPECT_FALSE(SentCancel(peer.received));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ZmodemWhole,
    ::testing::Values(WholeCase{"Empty", 0, true, 1024}, WholeCase{"OneByte", 1, true, 1024},
                      WholeCase{"Bytes1023", 1023, true, 1024}, WholeCase{"Bytes1024", 1024, true, 1024},
                      WholeCase{"Bytes1025", 1025, true, 1024}, WholeCase{"Crc16", 5000, false, 1024},
                      WholeCase{"Subpackets8K", 40000, true, 8192},
                      WholeCase{"Subpackets64", 3000, true, 64}),
    [](const auto& info) { return std::string(info.param.what); });

// Without a switch the offers hear the sender's "rz\r" and ZRQINIT and answer ZRINIT.
TEST_F(ZmodemReceive, OffersRecogniseTheSendersZrqinit) {
    const std::vector<uint8_t> data = RandomFile(3000, 3);
    ZmodemSender peer(bench, data);
    bool started = false;
    auto chained = bench.Com(1).onTransmit;
    bench.Com(1).onTransmit = [&](uint8_t b) {
        chained(b);
        if (started || b != 'W') return;
        started = true;
        std::vector<uint8_t> start = Text("rz\r");
        const std::vector<uint8_t> rqinit = EncodeHeader(FlagsHeader(FrameType::ZRQINIT, 0));
        start.insert(start.end(), rqinit.begin(), rqinit.end());
        bench.Com(1).FeedAt(bench.NowMs() + 5, start);
    };
    rc = ReceiveZmodem(false);
    ExpectWhole(data);
    EXPECT_LT(bench.NowMs(), 5000u);
}

// A ZRQINIT whose check is wrong is not taken for a ZMODEM sender: the offers go on, and
// the receive ends as the offers' would (no sender answers them here).
TEST_F(ZmodemReceive, OffersTakeNoHeaderWithABadCheck) {
    bool started = false;
    bench.Com(1).onTransmit = [&](uint8_t b) {
        if (started || b != 'W') return;
        started = true;
        std::vector<uint8_t> bad = EncodeHeader(FlagsHeader(FrameType::ZRQINIT, 0));
        bad[17] ^= 1;  // a digit of the CRC
        bench.Com(1).FeedAt(bench.NowMs() + 5, bad);
    };
    rc = ReceiveZmodem(false);
    ExpectFailed();
    EXPECT_NE(Transfer.Mode, TransferMode::Zmodem);
}

struct BadInfoCase {
    const char* what;
    std::vector<uint8_t> info;
    std::string reason;
};

void PrintTo(const BadInfoCase& c, std::ostream* os) { *os << c.what; }

std::vector<uint8_t> InfoOf(const std::string& name, const std::string& fields) {
    std::vector<uint8_t> v = Text(name);
    v.push_back(0);
    const std::vector<uint8_t> f = Text(fields);
    v.insert(v.end(), f.begin(), f.end());
    v.push_back(0);
    return v;
}

class ZmodemBadInfo : public ZmodemReceive, public ::testing::WithParamInterface<BadInfoCase> {};

// File information that cannot be used: the file is skipped (the sender ends well), the
// receive fails with the reason, and no file is left.
TEST_P(ZmodemBadInfo, IsSkippedAndFails) {
    const BadInfoCase& c = GetParam();
    ZmodemSender peer(bench, RandomFile(10, 1));
    peer.info = c.info;
    rc = ReceiveZmodem();
    ExpectFailed();
    ASSERT_NE(EndingReason(), nullptr);
    EXPECT_EQ(std::string(EndingReason()), c.reason);
    EXPECT_EQ(peer.Count(FrameType::ZSKIP), 1u);
    EXPECT_EQ(peer.Count(FrameType::ZRPOS), 0u);
    EXPECT_EQ(peer.Count(FrameType::ZFIN), 1u);
    EXPECT_FALSE(SentCancel(peer.received));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ZmodemBadInfo,
    ::testing::Values(
        BadInfoCase{"LengthTooLarge", InfoOf("a", "4294967296 14544676445"), "the file length is over 2 GiB"},
        BadInfoCase{"LengthNotANumber", InfoOf("a", "12x 14544676445"), "the file length is not a number"},
        BadInfoCase{"NameOf5000Bytes", InfoOf(std::string(5000, 'n'), "10"),
                    "the file name is longer than 1024 bytes"},
        BadInfoCase{"NoName", InfoOf("", "10"), "the file information has no name"}),
    [](const auto& info) { return std::string(info.param.what); });

struct DamageCase {
    const char* what;
    std::function<void(Frame, int, std::vector<uint8_t>&)> mangle;
    FrameType answer;  // what the receiver asked with
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class ZmodemDamage : public ZmodemReceive, public ::testing::WithParamInterface<DamageCase> {};

// The damage a line does, and how quickly each is answered: the receiver asks again at
// once with the position it has, passing over the rest of the frame, and the file comes
// whole.
TEST_P(ZmodemDamage, IsAnsweredAtOnceAndTheFileComesWhole) {
    const DamageCase& c = GetParam();
    const std::vector<uint8_t> data = RandomFile(6000, 6);
    ZmodemSender peer(bench, data);
    peer.mangle = c.mangle;
    rc = ReceiveZmodem();
    ExpectWhole(data);
    // The first ZRPOS accepts the file; the damage brings another.
    EXPECT_GE(peer.Count(c.answer), c.answer == FrameType::ZRPOS ? 2u : 1u);
    // No quiet second was waited for: every answer came at once (the end's "OO" wait aside).
    EXPECT_LT(bench.NowMs(), 1500u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ZmodemDamage,
    ::testing::Values(DamageCase{"SubpacketByte",
                                 [](Frame f, int n, std::vector<uint8_t>& b) {
                                     if (f == Frame::Data && n == 0) b[3000] ^= 0x01;
                                 },
                                 FrameType::ZRPOS},
                      DamageCase{"DataHeader",
                                 [](Frame f, int n, std::vector<uint8_t>& b) {
                                     if (f == Frame::Data && n == 0) b[5] ^= 0x01;
                                 },
                                 FrameType::ZRPOS},
                      DamageCase{"DataAtAPositionNeverAskedFor",
                                 [](Frame f, int n, std::vector<uint8_t>& b) {
                                     if (f != Frame::Data || n != 0) return;
                                     Escaper e;
                                     const std::vector<uint8_t> h = EncodeHeader(
                                         PositionHeader(FrameType::ZDATA, 512, HeaderForm::Binary32), e);
                                     b.erase(b.begin(), b.begin() + 12);
                                     b.insert(b.begin(), h.begin(), h.end());
                                 },
                                 FrameType::ZRPOS},
                      DamageCase{"GarbageBetweenFrames",
                                 [](Frame f, int, std::vector<uint8_t>& b) {
                                     if (f != Frame::Data && f != Frame::Eof) return;
                                     const std::vector<uint8_t> noise = {'*',  'x',  0x18, 'B', '0', 0x18,
                                                                         0x18, 0x0d, 0x8a, 'O', 0xff};
                                     b.insert(b.begin(), noise.begin(), noise.end());
                                 },
                                 FrameType::ZFIN},
                      DamageCase{"FileHeader",
                                 [](Frame f, int n, std::vector<uint8_t>& b) {
                                     if (f == Frame::File && n == 0) b[4] ^= 0x01;
                                 },
                                 FrameType::ZNAK},
                      DamageCase{"FileInformation",
                                 [](Frame f, int n, std::vector<uint8_t>& b) {
                                     if (f == Frame::File && n == 0) b[14] ^= 0x01;
                                 },
                                 FrameType::ZNAK}),
    [](const auto& info) { return std::string(info.param.what); });

struct LostCase {
    const char* what;
    Frame lost;
    uint64_t fromMs, byMs;  // when the receive has ended
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.what; }

class ZmodemLost : public ZmodemReceive, public ::testing::WithParamInterface<LostCase> {};

// Frames the line loses: the data (its ZEOF, which may be the tail of what went out before
// a request, is no answer to it), ZEOF and the sender's ZFIN each cost about a second plus
// a round trip, then a request again (ZRPOS, ZRINIT); a lost "OO" ends the receive, whole,
// after half a second and a round trip.
TEST_P(ZmodemLost, CostsASecondOrLess) {
    const LostCase& c = GetParam();
    const std::vector<uint8_t> data = RandomFile(4000, 4);
    ZmodemSender peer(bench, data);
    const Frame lost = c.lost;
    peer.mangle = [lost](Frame f, int n, std::vector<uint8_t>& b) {
        if (f == lost && n == 0) b.clear();
    };
    rc = ReceiveZmodem();
    ExpectWhole(data);
    EXPECT_GE(bench.NowMs(), c.fromMs);
    EXPECT_LE(bench.NowMs(), c.byMs);
}

INSTANTIATE_TEST_SUITE_P(Frames, ZmodemLost,
                         ::testing::Values(LostCase{"Data", Frame::Data, 1000, 2500},
                                           LostCase{"Eof", Frame::Eof, 1000, 2500},
                                           LostCase{"Fin", Frame::Fin, 1000, 2500},
                                           LostCase{"OverAndOut", Frame::OverAndOut, 500, 1500}),
                         [](const auto& info) { return std::string(info.param.what); });

// A sender that falls silent after the ZFILE: ten requests, then the cancel (ten CAN, ten
// BS), "Maximum errors exceeded." and no file.
TEST_F(ZmodemReceive, SilentSenderEndsWithTheCancel) {
    ZmodemSender peer(bench, RandomFile(2000, 2));
    peer.mangle = [](Frame f, int, std::vector<uint8_t>& b) {
        if (f == Frame::Data || f == Frame::Eof) b.clear();
    };
    bareScreen = true;
    rc = bench.Run([&] {
        TakeCom1();
        platform::SetHeapLimit(0);
        Transfer.Given.Zmodem = true;
        ReceiveFile(path);
    });
    ExpectFailed();
    EXPECT_EQ(peer.Count(FrameType::ZRPOS), 10u);
    EXPECT_TRUE(SentCancel(peer.received));
    EXPECT_EQ(FieldTrimmed(RecvFields::Status), "Maximum errors exceeded.");
    EXPECT_LT(bench.NowMs(), 30000u);
}

class ZmodemEnds : public ZmodemReceive, public ::testing::WithParamInterface<int> {};

// The user's Ctrl-X in the middle (0), the sender's own cancel (1), and a lost carrier
// (2): each ends the receive with no file; only the first tells the sender.
TEST_P(ZmodemEnds, LeaveNoFile) {
    const int which = GetParam();
    ZmodemSender peer(bench, RandomFile(200000, 9));
    peer.mangle = [&](Frame f, int, std::vector<uint8_t>& b) {
        if (f != Frame::Data) return;
        if (which == 1) b.insert(b.begin() + 30000, 5, CancelSequence[0]);
        if (which == 2) b.resize(30000);
    };
    auto chained = bench.Com(1).onTransmit;
    bool pressed = false;
    bench.Com(1).onTransmit = [&](uint8_t b) {
        chained(b);
        if (peer.Count(FrameType::ZRPOS) == 0) return;
        if (which == 0 && !pressed) {
            pressed = true;
            bench.PressKey(24);
        }
        if (which == 2 && bench.NowMs() > 100) bench.Com(1).carrier = false;
    };
    rc = ReceiveZmodem();
    ExpectFailed();
    EXPECT_EQ(SentCancel(peer.received), which == 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, ZmodemEnds, ::testing::Values(0, 1, 2), [](const auto& info) {
    return std::string(info.param == 0 ? "CtrlX" : info.param == 1 ? "SenderCancels" : "CarrierLost");
});

// ZCOMMAND is never run: the window says so, the sender hears a failed ZCOMPL, and a
// session with no file ends failed when the sender finishes.
TEST_F(ZmodemReceive, CommandIsRefused) {
    ZmodemSender peer(bench, {});
    peer.files = 0;
    peer.mangle = [&](Frame f, int n, std::vector<uint8_t>& b) {
        if (f != Frame::Fin || n != 0) return;
        Escaper e;
        std::vector<uint8_t> cmd =
            EncodeHeader(FlagsHeader(FrameType::ZCOMMAND, 0, 0, 0, 0, HeaderForm::Binary32), e);
        const std::vector<uint8_t> text =
            EncodeSubpacket(Text(std::string("touch /tmp/pwned") + '\0'), SubpacketEnd::ZCRCW, true, e);
        cmd.insert(cmd.end(), text.begin(), text.end());
        b.insert(b.begin(), cmd.begin(), cmd.end());
    };
    bareScreen = true;
    FieldLog status(*this, bench.Com(1), RecvFields::Status);
    rc = bench.Run([&] {
        TakeCom1();
        platform::SetHeapLimit(0);
        Transfer.Given.Zmodem = true;
        ReceiveFile(path);
    });
    ExpectFailed();
    ASSERT_EQ(peer.Count(FrameType::ZCOMPL), 1u);
    for (const Header& h : peer.headers) {
        if (h.Type == TypeOf(FrameType::ZCOMPL)) {
            EXPECT_NE(PositionOf(h), 0u);
        }
    }
    EXPECT_TRUE(status.Saw("Command refused, not run."));
    EXPECT_EQ(std::string(EndingReason()), EndReasons::NoFile);
}

// ZSINIT's attention string is kept within its 32 bytes, whatever its length, and goes
// out ahead of each ZRPOS that interrupts the data.
TEST_F(ZmodemReceive, AttentionStringIsKeptWithinBounds) {
    const std::vector<uint8_t> data = RandomFile(5000, 5);
    ZmodemSender peer(bench, data);
    peer.mangle = [&](Frame f, int n, std::vector<uint8_t>& b) {
        if (f == Frame::File && n == 0) {
            Escaper e;
            std::vector<uint8_t> init = EncodeHeader(FlagsHeader(FrameType::ZSINIT, TESCCTL));
            std::vector<uint8_t> attention(100, 'A');
            attention.push_back(0);
            const std::vector<uint8_t> sub = EncodeSubpacket(attention, SubpacketEnd::ZCRCW, false, e);
            init.insert(init.end(), sub.begin(), sub.end());
            b.insert(b.begin(), init.begin(), init.end());
        }
        if (f == Frame::Data && n == 0) b[2000] ^= 0x01;
    };
    rc = ReceiveZmodem();
    ExpectWhole(data);
    EXPECT_EQ(ZReceiving.AttentionLength, ZmodemMostAttention - 1);
    EXPECT_TRUE(ZReceiving.SenderEscapes);
    EXPECT_EQ(peer.Count(FrameType::ZACK), 1u);
    const std::vector<uint8_t> attention(ZmodemMostAttention - 1, 'A');
    const std::vector<uint8_t> rpos = EncodeHeader(PositionHeader(FrameType::ZRPOS, 0));
    auto at = std::search(peer.received.begin(), peer.received.end(), attention.begin(), attention.end());
    ASSERT_NE(at, peer.received.end());
    EXPECT_EQ(*(at + static_cast<long>(attention.size())), ZPAD);
}

// A batch of two into one named file: the first is kept whole, the second refused with
// ZSKIP, and the summary says so.
TEST_F(ZmodemReceive, FurtherFilesAreSkipped) {
    const std::vector<uint8_t> data = RandomFile(3000, 7);
    ZmodemSender peer(bench, data);
    peer.files = 2;
    rc = ReceiveZmodem();
    ExpectWhole(data);
    EXPECT_EQ(peer.Count(FrameType::ZSKIP), 1u);
    EXPECT_TRUE(Receiving.MoreFilesRefused);
}

}  // namespace
