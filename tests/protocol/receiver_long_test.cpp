// The receiver's 1K packets and YMODEM headers on the bench: whole receives against a
// scripted sender on COM1, in virtual time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "display/status.h"
#include "platform/files.h"
#include "protocol/packet.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace receiver_test {
namespace {

constexpr size_t kLong = 1024;
// The longest text the Mode field shows, "Trying Checksum Xmodem.".
constexpr int kModeWidth = 23;

class LongReceive : public ReceiverBench {
public:
    // The receive with its switches set as start-up sets them.
    int ReceiveWith(bool crcFirst) {
        return bench.Run([&] {
            receiver_test::TakeCom1();
            Transfer.Given.CrcFirst = crcFirst;
            if (bareScreen) platform::SetHeapLimit(0);
            ReceiveFile(path);
        });
    }
    // Every name in the scratch directory: the receive must make none but its own.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& file, size_t from, size_t length) {
    return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(from),
                                file.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// ---------------------------------------------------------------- 1K packets

// A fixed stream of packets of the given sizes, numbered from 1, then EOT; a sender that
// waited for each reply would change nothing here.
struct MixCase {
    const char* what;
    friend void PrintTo(const MixCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    std::vector<size_t> packets;  // data bytes of each packet in turn
};

class LongMixTest : public LongReceive, public ::testing::WithParamInterface<MixCase> {};

// SOH and STX packets are taken alike, in any order; the write buffer keeps them in
// file order however they fall on its 64 slots, and the count is in 128-byte blocks.
TEST_P(LongMixTest, TakesEveryPacketInFileOrder) {
    const MixCase& c = GetParam();
    size_t total = 0;
    for (size_t n : c.packets) total += n;
    const auto file = PatternFile(total / kBlock, 5);
    std::vector<uint8_t> stream;
    size_t at = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        Append(stream,
               MakePacket(c.mode, static_cast<uint8_t>((i + 1) & 0xFF), Slice(file, at, c.packets[i])));
        at += c.packets[i];
    }
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, c.mode == PeerMode::Crc ? Ctl::StartCrc : Ctl::NAK, stream);
    FieldLog mode(*this, bench.Com(1), RecvFields::Mode, kModeWidth);
    EXPECT_EQ(ReceiveWith(true), -1);

    EXPECT_TRUE(Receiving.ReceiveDone) << c.what;
    EXPECT_EQ(Receiving.BlocksReceived, static_cast<int32_t>(total / kBlock)) << c.what;
    EXPECT_EQ(FileBytes(), file) << c.what;
    std::vector<uint8_t> acks(c.packets.size(), Ctl::ACK);
    acks.push_back(Ctl::NAK);  // the EOT exchange
    acks.push_back(Ctl::ACK);
    EXPECT_EQ(peer.received, acks) << c.what;
    // Nothing of the offers' longer texts is left beside it.
    ASSERT_FALSE(mode.seen.empty());
    EXPECT_EQ(mode.seen.back(), "1K Xmodem.") << c.what;
}

std::vector<size_t> Across() {
    std::vector<size_t> sizes(61, kBlock);  // slots 1 to 61 taken: the STX fills 62 to 69
    sizes.push_back(kLong);
    sizes.push_back(kBlock);
    sizes.push_back(kLong);
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, LongMixTest,
    ::testing::Values(MixCase{"CRC mixed", PeerMode::Crc, {kLong, kBlock, kLong, kBlock, kBlock, kLong}},
                      MixCase{"checksum mixed", PeerMode::Checksum, {kBlock, kLong, kLong, kBlock}},
                      MixCase{"CRC across the write buffer's end", PeerMode::Crc, Across()},
                      MixCase{"CRC 1K only, two buffers", PeerMode::Crc, std::vector<size_t>(17, kLong)}));

// A sender that changes between 128 and 1K packets at random gets every one taken.
TEST_F(LongReceive, RandomlyMixedPacketsGiveTheExactFile) {
    std::mt19937 rng(14);
    std::vector<size_t> sizes;
    for (int i = 0; i < 300; ++i) sizes.push_back(rng() % 2 ? kLong : kBlock);
    size_t total = 0;
    for (size_t n : sizes) total += n;
    const auto file = PatternFile(total / kBlock, 9);
    std::vector<uint8_t> stream;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Append(stream,
               MakePacket(PeerMode::Crc, static_cast<uint8_t>((i + 1) & 0xFF), Slice(file, at, sizes[i])));
        at += sizes[i];
    }
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, Ctl::StartCrc, stream);
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_TRUE(Receiving.ReceiveDone);
    EXPECT_EQ(FileBytes(), file);
}

// The throughput meter samples each kilobyte passed, also when 1K packets pass the mark
// without landing on it (one 128-byte packet first puts every later count off it).
TEST_F(LongReceive, MeterSamplesPacketsThatPassTheKilobyteMark) {
    std::vector<size_t> sizes = {kBlock};
    sizes.insert(sizes.end(), 20, kLong);
    const auto file = PatternFile(1 + 20 * 8, 12);
    std::vector<uint8_t> stream;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Append(stream, MakePacket(PeerMode::Crc, static_cast<uint8_t>(i + 1), Slice(file, at, sizes[i])));
        at += sizes[i];
    }
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, Ctl::StartCrc, stream);  // one byte a millisecond
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_EQ(FileBytes(), file);
    EXPECT_EQ(KBCount, 20);
    EXPECT_GT(CpsAverage, 800);
    EXPECT_LT(CpsAverage, 1100);
}

struct LongFaultCase {
    const char* what;
    friend void PrintTo(const LongFaultCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    PacketFaults fault;  // on the first send of packet 2
    const char* errorText;
};

class LongFaultTest : public LongReceive, public ::testing::WithParamInterface<LongFaultCase> {};

// A damaged 1K packet is answered with NAK like a 128-byte one, counted once, its data
// never stored, and taken when it comes again.
TEST_P(LongFaultTest, NaksTheDamagedPacketAndTakesItAgain) {
    const LongFaultCase& c = GetParam();
    const auto file = PatternFile(3 * kLong / kBlock, 3);
    ScriptedSender peer(bench, c.mode, file);
    peer.packetData = kLong;
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block == 2 && attempt == 0) line = MakePacket(c.mode, 2, peer.Block(2), c.fault);
    };
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    EXPECT_EQ(ReceiveWith(true), -1);

    EXPECT_TRUE(Receiving.ReceiveDone) << c.what;
    EXPECT_EQ(FileBytes(), file) << c.what;
    EXPECT_EQ(Receiving.BlocksReceived, 24) << c.what;
    EXPECT_TRUE(lastError.Saw(c.errorText)) << c.what;
    ASSERT_GE(peer.replies.size(), 2u);
    EXPECT_EQ(peer.replies[1].code, Ctl::NAK) << c.what;
    EXPECT_EQ(peer.replies[2].code, Ctl::ACK) << c.what;
}

PacketFaults BadCheck() {
    PacketFaults f;
    f.badCheck = true;
    return f;
}
PacketFaults Cut(size_t keep) {
    PacketFaults f;
    f.keepLineBytes = keep;
    return f;
}
PacketFaults Complement() {
    PacketFaults f;
    f.badComplement = true;
    return f;
}
// Noise adds bytes: the count runs out in the data, and the tail must not be read as
// the line's own signals.
PacketFaults Noise() {
    PacketFaults f;
    f.insertNoise = 3;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, LongFaultTest,
    ::testing::Values(LongFaultCase{"CRC check", PeerMode::Crc, BadCheck(), "CRC/Checksum error"},
                      LongFaultCase{"checksum check", PeerMode::Checksum, BadCheck(), "CRC/Checksum error"},
                      LongFaultCase{"cut short", PeerMode::Crc, Cut(600), "Short block error."},
                      LongFaultCase{"complement", PeerMode::Crc, Complement(), "Sequence complement error."},
                      LongFaultCase{"noise inside", PeerMode::Crc, Noise(), "CRC/Checksum error"}));

// Windowed transfers keep to 128-byte packets: an STX after SYN is no packet start, and
// what follows is passed over as before, the next packet taken as usual.
TEST_F(LongReceive, StxInWindowedModeIsNoPacket) {
    const auto file = PatternFile(2, 7);
    std::vector<uint8_t> stream;
    Append(stream, MakePacket(PeerMode::Windowed, 1, Slice(file, 0, kBlock)));
    std::vector<uint8_t> stx = MakePacket(PeerMode::Crc, 2, PatternFile(8, 4));
    stream.push_back(Ctl::SYN);
    Append(stream, stx);
    Append(stream, MakePacket(PeerMode::Windowed, 2, Slice(file, kBlock, kBlock)));
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, Ctl::StartWindowed, stream);
    EXPECT_EQ(ReceiveWith(false), -1);

    EXPECT_TRUE(Receiving.ReceiveDone);
    EXPECT_TRUE(Transfer.WindowedMode);
    EXPECT_EQ(FileBytes(), file);
    EXPECT_EQ(Transfer.Mode, TransferMode::Windowed);
}

// ---------------------------------------------------------------- start with CRC

// /C: 'C' at once, no 'W' first; then the checksum offers as usual.
TEST_F(LongReceive, CrcFirstSkipsTheWindowedOffers) {
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, PeerMode::Checksum, file);
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_TRUE(Receiving.ReceiveDone);
    EXPECT_EQ(FileBytes(), file);
    const std::vector<uint8_t> signals = {'C', 'C', 'C', Ctl::NAK};
    EXPECT_EQ(peer.startSignals, signals);
}

// ---------------------------------------------------------------- YMODEM headers

// Block 0's data: the name, NUL, the rest (length and optional fields), zeros.
std::vector<uint8_t> Header(const std::string& name, const std::string& rest, size_t length = kBlock) {
    std::vector<uint8_t> data(name.begin(), name.end());
    data.push_back(0);
    data.insert(data.end(), rest.begin(), rest.end());
    data.resize(length, 0);
    return data;
}

struct HeaderCase {
    const char* what;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }
    std::vector<uint8_t> header;
    size_t blocks;           // the file sent, in 128-byte blocks
    size_t packetData;       // 128 or 1024
    long expectedLength;     // the file kept; -1: a failed receive, no file
    const char* statusText;  // the Status field at the end of a failed receive
};

class HeaderTest : public LongReceive, public ::testing::WithParamInterface<HeaderCase> {};

// The header's length, when it can be read, is the file's; its name never reaches a
// path. A header that cannot be read, or a length more than what arrived, leaves no
// file: never a wrong one.
TEST_P(HeaderTest, KeepsTheHeadersLengthOrFailsWithoutAFile) {
    const HeaderCase& c = GetParam();
    const auto file = PatternFile(c.blocks, 2);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    peer.packetData = c.packetData;
    peer.header = c.header;
    bareScreen = true;
    FieldLog mode(*this, bench.Com(1), RecvFields::Mode, kModeWidth);
    EXPECT_EQ(ReceiveWith(true), -1);

    EXPECT_EQ(Names().size(), c.expectedLength < 0 ? 0u : 1u) << c.what;
    if (c.expectedLength < 0) {
        EXPECT_TRUE(Transfer.TransferFailed) << c.what;
        EXPECT_FALSE(FileExists()) << c.what;
        EXPECT_GE(peer.cansSeen, 2) << c.what;
        EXPECT_EQ(FieldTrimmed(RecvFields::Status), c.statusText) << c.what;
    } else {
        EXPECT_FALSE(Transfer.TransferFailed) << c.what;
        const auto kept = FileBytes();
        ASSERT_EQ(kept.size(), static_cast<size_t>(c.expectedLength)) << c.what;
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), file.begin())) << c.what;
        ASSERT_FALSE(mode.seen.empty());
        EXPECT_EQ(mode.seen.back(), "Ymodem.") << c.what;
        EXPECT_TRUE(peer.batchEndAcked) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, HeaderTest,
    ::testing::Values(
        HeaderCase{"good", Header("DATA.BIN", "1000 14371573643"), 8, kBlock, 1000, ""},
        HeaderCase{"good, 1K packets past the first write", Header("d.bin", "70000"), 552, kLong, 70000, ""},
        HeaderCase{"exact blocks", Header("d", "1024"), 8, kBlock, 1024, ""},
        HeaderCase{"no length: padded as XMODEM", Header("d", ""), 3, kBlock, 384, ""},
        HeaderCase{"a path as the name", Header("../../etc/passwd", "300"), 3, kBlock, 300, ""},
        HeaderCase{"control bytes in the name", Header("a\x1b[2J\x07\n", "5"), 1, kBlock, 5, ""},
        HeaderCase{"a name of 1000 bytes", Header(std::string(1000, 'n'), "2000", kLong), 16, kLong, 2000,
                   ""},
        HeaderCase{"length not a number", Header("d", "12a4"), 1, kBlock, -1, "Bad file header."},
        HeaderCase{"negative length", Header("d", "-5"), 1, kBlock, -1, "Bad file header."},
        HeaderCase{"length over 2^31", Header("d", "2147483649"), 1, kBlock, -1, "Bad file header."},
        HeaderCase{"no NUL", std::vector<uint8_t>(kBlock, 'A'), 1, kBlock, -1, "Bad file header."},
        HeaderCase{"length past what arrives", Header("d", "5000"), 8, kBlock, -1,
                   "Shorter than its header."}));

// The header's modification time goes on the file, unless it is before 1980 or more
// than a day ahead of the receiving machine's clock: the file then keeps the time it
// was received. Times ahead are told from now, as the case runs.
struct TimeCase {
    const char* what;
    friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.what; }
    int64_t sent;  // seconds; -1: no time field
    bool fromNow;  // sent is relative to now
    bool kept;
};

class HeaderTimeTest : public LongReceive, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(HeaderTimeTest, KeepsTheHeadersTimeWithinSaneBounds) {
    const TimeCase& c = GetParam();
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    const int64_t sent = c.fromNow ? now + c.sent : c.sent;
    char rest[64] = "300";
    if (sent >= 0) std::snprintf(rest, sizeof rest, "300 %llo", static_cast<unsigned long long>(sent));
    ScriptedSender peer(bench, PeerMode::Crc, PatternFile(3, 4));
    peer.header = Header("d", rest);
    bareScreen = true;
    EXPECT_EQ(ReceiveWith(true), -1);
    ASSERT_FALSE(Transfer.TransferFailed);
    FileClose(Transfer.DataFile);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.kept) {
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), sent);
    } else {
        EXPECT_GE(static_cast<int64_t>(st.st_mtime), now - 5);
        EXPECT_LE(static_cast<int64_t>(st.st_mtime), now + 60);
    }
}

INSTANTIATE_TEST_SUITE_P(Receiver, HeaderTimeTest,
                         ::testing::Values(TimeCase{"a time in the past", 1000000000, false, true},
                                           TimeCase{"1 January 1980", 315532800, false, true},
                                           TimeCase{"an hour ahead", 3600, true, true},
                                           TimeCase{"before 1980", 315532799, false, false},
                                           TimeCase{"zero", 0, false, false},
                                           TimeCase{"two days ahead", 2 * 86400, true, false},
                                           TimeCase{"no time", -1, false, false}));

// An empty name first: the sender has nothing to send. Acknowledged, and the receive
// fails, since the file named never came.
TEST_F(LongReceive, EmptyBatchFailsWithoutAFile) {
    ScriptedSender peer(bench, PeerMode::Crc, PatternFile(1));
    peer.header = std::vector<uint8_t>(kBlock, 0);
    bareScreen = true;
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(FieldTrimmed(RecvFields::Status), "No file in the batch.");
    EXPECT_EQ(bench.Com(1).sent.back(), Ctl::ACK);
}

// A batch of more files than the one named: the first is kept whole, the next header is
// refused with CAN.
TEST_F(LongReceive, SecondFileOfTheBatchIsRefused) {
    const auto file = PatternFile(4, 8);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    peer.header = Header("one", "500 0");
    peer.batchEnd = Header("two", "300 0");
    bareScreen = true;
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_TRUE(Receiving.MoreFilesRefused);
    EXPECT_EQ(FileBytes(), Slice(file, 0, 500));
    EXPECT_GE(peer.cansSeen, 2);
    EXPECT_FALSE(peer.batchEndAcked);
    EXPECT_EQ(FieldTrimmed(RecvFields::Status), "Further files refused.");
    EXPECT_EQ(Names().size(), 1u);
}

// The header's ACK lost: the same header again is acknowledged again and asked past,
// and the file follows as usual.
TEST_F(LongReceive, RepeatedHeaderIsAcknowledgedAgain) {
    const auto file = PatternFile(2, 6);
    const auto header = Header("d", "200");
    std::vector<uint8_t> stream;
    Append(stream, MakePacket(PeerMode::Crc, 0, header));
    Append(stream, MakePacket(PeerMode::Crc, 0, header));
    Append(stream, MakePacket(PeerMode::Crc, 1, Slice(file, 0, kBlock)));
    Append(stream, MakePacket(PeerMode::Crc, 2, Slice(file, kBlock, kBlock)));
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, Ctl::StartCrc, stream);
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(FileBytes(), Slice(file, 0, 200));
    const std::vector<uint8_t> start = {Ctl::ACK, 'C', Ctl::ACK, 'C', Ctl::ACK, Ctl::ACK};
    ASSERT_GE(peer.received.size(), start.size());
    EXPECT_EQ(std::vector<uint8_t>(peer.received.begin(), peer.received.begin() + 6), start);
}

// A sender that goes quiet after the file's EOT exchange: the file is whole and kept,
// and the batch's end is asked for three times, as the CRC offer is, then given up.
TEST_F(LongReceive, QuietSenderAfterTheFileIsAskedThreeTimes) {
    const auto file = PatternFile(2, 10);
    std::vector<uint8_t> stream;
    Append(stream, MakePacket(PeerMode::Crc, 0, Header("d", "250")));
    Append(stream, MakePacket(PeerMode::Crc, 1, Slice(file, 0, kBlock)));
    Append(stream, MakePacket(PeerMode::Crc, 2, Slice(file, kBlock, kBlock)));
    stream.push_back(Ctl::EOT);
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, Ctl::StartCrc, stream);
    EXPECT_EQ(ReceiveWith(true), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(FileBytes(), Slice(file, 0, 250));
    const std::vector<uint8_t> end = {Ctl::NAK, Ctl::ACK, 'C', 'C', 'C'};
    ASSERT_GE(peer.received.size(), end.size());
    EXPECT_EQ(std::vector<uint8_t>(peer.received.end() - 5, peer.received.end()), end);
}

}  // namespace
}  // namespace receiver_test
