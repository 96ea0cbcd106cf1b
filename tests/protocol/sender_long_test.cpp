// The sender's switches on the bench (1K packets, YMODEM) and its answer to a receiver
// that repeats its start signal: whole sends against a scripted receiver on COM1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/windows.h"
#include "platform/machine.h"
#include "protocol/packet.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "scripted_receiver.h"

namespace {

using sender_test::Action;
using sender_test::Padded;
using sender_test::Pattern;
using sender_test::PeerMode;
using sender_test::ScriptedReceiver;
using sender_test::SeenPacket;
using sender_test::TakePort;
using sender_test::TempFile;

struct Switches {
    bool longPackets = false;
    bool batch = false;
};

// As the other sender tests: the start bytes a second after the port is taken, the
// status lines on the bare screen.
int RunSend(platform::Bench& bench, const TempFile& file, const std::vector<uint8_t>& start,
            Switches switches) {
    return bench.Run([&] {
        TakePort();
        Transfer.Given.LongPackets = switches.longPackets;
        Transfer.Given.Batch = switches.batch;
        platform::SetHeapLimit(WindMinHeap - 1);
        bench.Com(1).FeedAt(bench.NowMs() + 1000, start);
        SendFile(file.Path());
    });
}

std::string ModeLine(const platform::Bench& bench, size_t length) {
    return bench.Text(17, 3, static_cast<int>(length));
}

// The markers and numbers of the packets, as the receiver saw them.
std::vector<std::pair<uint8_t, uint8_t>> Layout(const ScriptedReceiver& peer) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const SeenPacket& p : peer.packets) out.emplace_back(p.marker, p.number);
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> Packets(int longOnes, int shortOnes, int first = 1) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    int number = first;
    for (int i = 0; i < longOnes; ++i) out.emplace_back(Ctl::STX, static_cast<uint8_t>(number++));
    for (int i = 0; i < shortOnes; ++i) out.emplace_back(Ctl::SOH, static_cast<uint8_t>(number++));
    return out;
}

// ---------------------------------------------------------------- 1K packets

struct LongCase {
    const char* what;
    friend void PrintTo(const LongCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    uint8_t start;
    size_t size;
    int longPackets;
    int shortPackets;
    const char* modeText;
};

class LongSendTest : public ::testing::TestWithParam<LongCase> {};

// 1K packets while 1024 bytes or more are left, then 128-byte ones; numbered one by
// one; in windowed mode 128-byte packets only.
TEST_P(LongSendTest, SendsOneKPacketsThenTheRestIn128) {
    const LongCase& c = GetParam();
    platform::Bench bench;
    ScriptedReceiver peer(bench, c.mode);
    std::string modeShown;
    peer.spy = [&](uint8_t b) {
        if (b == Ctl::EOT && modeShown.empty()) modeShown = ModeLine(bench, std::string(c.modeText).size());
    };
    const auto bytes = Pattern(c.size, 11);
    TempFile file(bytes);
    EXPECT_EQ(RunSend(bench, file, {c.start}, {true, false}), -1);

    EXPECT_FALSE(Transfer.TransferFailed) << c.what;
    EXPECT_EQ(Layout(peer), Packets(c.longPackets, c.shortPackets)) << c.what;
    EXPECT_EQ(peer.file, Padded(bytes)) << c.what;
    EXPECT_EQ(Sending.Window.LastAcked, Sending.TotalBlocks) << c.what;
    EXPECT_EQ(modeShown, c.modeText) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Sender, LongSendTest,
    ::testing::Values(
        LongCase{"CRC, 3000 bytes", PeerMode::Crc, 'C', 3000, 2, 8, "1K Xmodem Send."},
        LongCase{"CRC, whole kilobytes", PeerMode::Crc, 'C', 3072, 3, 0, "1K Xmodem Send."},
        LongCase{"CRC, under 1K", PeerMode::Crc, 'C', 1000, 0, 8, "1K Xmodem Send."},
        LongCase{"checksum, 2100 bytes", PeerMode::Checksum, Ctl::NAK, 2100, 2, 1, "1K Xmodem Send."},
        LongCase{"CRC, past the read-ahead", PeerMode::Crc, 'C', 70 * 1024 + 300, 70, 3, "1K Xmodem Send."},
        LongCase{"windowed keeps 128", PeerMode::Windowed, 'W', 3000, 0, 24, "Kestrel Send.  "}));

// A NAKed 1K packet goes again whole, with its own number.
TEST(LongSend, NakResendsTheSameOneKPacket) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Crc);
    peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
        if (index == 1) return peer.Nak(wanted);
        return std::nullopt;
    };
    const auto bytes = Pattern(2500, 12);
    TempFile file(bytes);
    EXPECT_EQ(RunSend(bench, file, {'C'}, {true, false}), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {{Ctl::STX, 1}, {Ctl::STX, 2}, {Ctl::STX, 2},
                                                               {Ctl::SOH, 3}, {Ctl::SOH, 4}, {Ctl::SOH, 5},
                                                               {Ctl::SOH, 6}};
    EXPECT_EQ(Layout(peer), expected);
    EXPECT_EQ(peer.file, Padded(bytes));
}

// A 1K packet that fails three times in a row goes as 128-byte packets, the first with
// the number the 1K packet had; after sixteen of them acknowledged in a row 1K packets
// come back where a whole kilobyte is left. The receiver gets the file whole.
TEST(LongSend, FailingOneKPacketsFallBackTo128AndReturnAfterACleanRun) {
    for (PeerMode mode : {PeerMode::Crc, PeerMode::Checksum}) {
        platform::Bench bench;
        ScriptedReceiver peer(bench, mode);
        peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
            if (index >= 1 && index <= 3) return peer.Nak(wanted);
            return std::nullopt;
        };
        const auto bytes = Pattern(40 * 128, 14);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, {mode == PeerMode::Crc ? uint8_t{'C'} : Ctl::NAK}, {true, false}), -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        std::vector<std::pair<uint8_t, uint8_t>> expected = {
            {Ctl::STX, 1}, {Ctl::STX, 2}, {Ctl::STX, 2}, {Ctl::STX, 2}};
        for (uint8_t n = 2; n <= 17; ++n) expected.emplace_back(Ctl::SOH, n);
        expected.emplace_back(Ctl::STX, 18);
        expected.emplace_back(Ctl::STX, 19);
        EXPECT_EQ(Layout(peer), expected);
        EXPECT_EQ(peer.file, Padded(bytes));
    }
}

// YMODEM with 1K packets falls back the same way, its header aside.
TEST(LongSend, BatchFallsBackTo128Too) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Crc);
    peer.batch = true;
    peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
        if (index >= 1 && index <= 3) return peer.Nak(wanted);
        return std::nullopt;
    };
    const auto bytes = Pattern(2048 + 100, 15);
    TempFile file(bytes);
    EXPECT_EQ(RunSend(bench, file, {'C'}, {true, true}), -1);
    EXPECT_FALSE(Transfer.TransferFailed);
    const std::vector<std::pair<uint8_t, uint8_t>> first = {
        {Ctl::SOH, 0}, {Ctl::STX, 1}, {Ctl::STX, 1}, {Ctl::STX, 1}, {Ctl::SOH, 1}};
    const auto seen = Layout(peer);
    ASSERT_GE(seen.size(), first.size());
    const std::vector<std::pair<uint8_t, uint8_t>> head(seen.begin(), seen.begin() + 5);
    EXPECT_EQ(head, first);
    EXPECT_EQ(peer.file, Padded(bytes));
}

// ---------------------------------------------------------------- repeated start signal

struct RepeatCase {
    const char* what;
    friend void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    uint8_t start;
    size_t lostPackets;  // the first packets that never reach the receiver
    bool afterAck;       // the signal comes after the first acknowledgement
};

class RepeatStartTest : public ::testing::TestWithParam<RepeatCase> {};

// A receiver that lost the first packet repeats its start signal: block 1 comes again
// within a second, not after the 24-second ack timeout. Once a block is acknowledged
// the same byte is no start signal and brings nothing again.
TEST_P(RepeatStartTest, BringsBlockOneAgainAtOnce) {
    const RepeatCase& c = GetParam();
    platform::Bench bench;
    ScriptedReceiver peer(bench, c.mode);
    std::optional<uint64_t> repeatAt;
    peer.decide = [&](size_t index, int32_t, const SeenPacket&) -> std::optional<Action> {
        const bool lost = index < c.lostPackets;
        // After the first ACK: fed while block 2 is taken, so it reaches the sender
        // ahead of that block's ACK and after block 1's.
        const bool trigger = c.afterAck ? index == 1 : index + 1 == c.lostPackets;
        if (trigger && !repeatAt) {
            repeatAt = bench.NowMs() + 3000;
            bench.Com(1).FeedAt(*repeatAt, {c.start});
        }
        if (lost) return Action{};
        return std::nullopt;
    };
    const auto bytes = Pattern(6 * 128, 13);
    TempFile file(bytes);
    EXPECT_EQ(RunSend(bench, file, {c.start}, {}), -1);

    EXPECT_FALSE(Transfer.TransferFailed) << c.what;
    EXPECT_EQ(peer.file, Padded(bytes)) << c.what;
    ASSERT_TRUE(repeatAt.has_value());
    if (c.afterAck) {
        EXPECT_EQ(peer.packets.size(), 6u) << c.what;
        return;
    }
    // The first packet after the repeat is block 1, within a second of it.
    ASSERT_GT(peer.packets.size(), c.lostPackets);
    EXPECT_EQ(peer.packets[c.lostPackets].number, 1) << c.what;
    const auto& line = bench.Com(1);
    uint64_t resentAt = 0;
    size_t seen = 0;
    for (size_t i = 0; i < line.sent.size(); ++i) {
        const bool marker =
            c.mode == PeerMode::Windowed ? line.sent[i] == Ctl::SYN : line.sent[i] == Ctl::SOH;
        if (marker && line.sentAtMs[i] >= *repeatAt && seen++ == 0) resentAt = line.sentAtMs[i];
    }
    EXPECT_LT(resentAt - *repeatAt, 1000u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Sender, RepeatStartTest,
                         ::testing::Values(RepeatCase{"CRC", PeerMode::Crc, 'C', 1, false},
                                           RepeatCase{"checksum NAK", PeerMode::Checksum, Ctl::NAK, 1, false},
                                           RepeatCase{"windowed", PeerMode::Windowed, 'W', 4, false},
                                           RepeatCase{"CRC after the first ACK", PeerMode::Crc, 'C', 0,
                                                      true}));

// ---------------------------------------------------------------- YMODEM

std::string HeaderText(const SeenPacket& p) { return std::string(p.data.begin(), p.data.end()); }

// /Y: block 0 with the base name, the exact length and the modification time in octal,
// the file on the next 'C', the EOT exchange, the empty block 0. With /K as well, the
// file goes in 1K packets. NAK and 'W' start nothing: the header needs the CRC.
TEST(BatchSend, HeaderFileAndBatchEnd) {
    for (const bool longPackets : {false, true}) {
        SCOPED_TRACE(longPackets ? "/YK" : "/Y");
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Crc);
        peer.batch = true;
        peer.eotScript = {};
        const auto bytes = Pattern(2222, 14);
        TempFile file(bytes);
        struct stat st {};
        ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
        EXPECT_EQ(RunSend(bench, file, {Ctl::NAK, 'W', 'C'}, {longPackets, true}), -1);

        EXPECT_FALSE(Transfer.TransferFailed);
        ASSERT_EQ(peer.blockZeros.size(), 2u);
        char expected[64] = {};
        std::snprintf(expected, sizeof expected, "2222 %llo", static_cast<unsigned long long>(st.st_mtime));
        const std::string header = HeaderText(peer.blockZeros[0]);
        EXPECT_EQ(header.substr(0, 9), std::string("DATA.BIN\0", 9));
        EXPECT_EQ(std::string(header.c_str() + 9), expected);
        EXPECT_EQ(peer.blockZeros[1].data, std::vector<uint8_t>(128, 0));
        EXPECT_EQ(peer.file, Padded(bytes));
        const auto data = Layout(peer);
        ASSERT_EQ(data.size(), longPackets ? 2u + 2 + 2 : 2u + 18);
        EXPECT_EQ(data[1], std::make_pair(longPackets ? Ctl::STX : Ctl::SOH, uint8_t{1}));
        EXPECT_EQ(ModeLine(bench, 14), "Ymodem Send.  ");
    }
}

// A receiver that ends as soon as it has the empty block 0 (its ACK lost as it empties
// its output) leaves a complete send: no error counted, the block sent once, and the
// send over within a few seconds of it.
TEST(BatchSend, LostLastAckIsNoError) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Crc);
    peer.batch = true;
    peer.ackBatchEnd = false;
    peer.eotScript = {};
    const auto bytes = Pattern(300, 16);
    TempFile file(bytes);
    uint64_t endBlockAt = 0;
    peer.spy = [&](uint8_t) {
        if (peer.eots > 0 && endBlockAt == 0) endBlockAt = bench.NowMs();
    };
    EXPECT_EQ(RunSend(bench, file, {'C'}, {false, true}), -1);

    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(Sending.ErrorCount, 0);
    EXPECT_EQ(peer.file, Padded(bytes));
    ASSERT_EQ(peer.blockZeros.size(), 2u);
    ASSERT_NE(endBlockAt, 0u);
    EXPECT_LT(bench.NowMs() - endBlockAt, 4000u);
}

// How the batch ends with receivers that answer the EOT in their own ways. A bootloader
// acknowledges the EOT twice (its header reader and its stream reader) and asks for the
// next header half a second later, waiting 4.25 s for it: the second ACK is no batch
// end, and the empty block 0 goes on the 'C'. A receiver that never asks has ended with
// the whole file: the send waits ten seconds for the ask and ends as sent, without the
// empty block.
TEST(BatchSend, BatchEndFollowsTheReceiversAsk) {
    constexpr uint64_t Never = 600000;
    struct Case {
        const char* what;
        std::vector<uint8_t> eotAck;
        uint64_t askMs;
        bool longPackets;
        uint64_t endFromMs, endToMs;  // the end block (or, without it, the send's end) after the EOT
    };
    const Case cases[] = {
        {"bootloader /Y", {Ctl::ACK, Ctl::ACK}, 500, false, 500, 500 + 4250},
        {"bootloader /YK", {Ctl::ACK, Ctl::ACK}, 500, true, 500, 500 + 4250},
        {"never asks", {Ctl::ACK}, Never, false, 9900, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Crc);
        peer.batch = true;
        peer.eotScript = {};
        peer.batchEotAck = c.eotAck;
        peer.batchAskMs = c.askMs;
        const auto bytes = Pattern(3000, 17);
        TempFile file(bytes);
        uint64_t endBlockAt = 0;
        peer.spy = [&](uint8_t) {
            if (peer.eots > 0 && endBlockAt == 0) endBlockAt = bench.NowMs();
        };
        EXPECT_EQ(RunSend(bench, file, {'C'}, {c.longPackets, true}), -1);

        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.file, Padded(bytes));
        ASSERT_EQ(peer.eotAtMs.size(), 1u);
        if (c.askMs == Never) {
            EXPECT_EQ(peer.blockZeros.size(), 1u);
            endBlockAt = bench.NowMs();
        } else {
            ASSERT_EQ(peer.blockZeros.size(), 2u);
            EXPECT_EQ(peer.blockZeros[1].data, std::vector<uint8_t>(128, 0));
        }
        EXPECT_GE(endBlockAt, peer.eotAtMs[0] + c.endFromMs);
        EXPECT_LT(endBlockAt, peer.eotAtMs[0] + c.endToMs);
    }
}

// A header that is never acknowledged ends the send after the error limit, with nothing
// of the file sent.
TEST(BatchSend, UnansweredHeaderFails) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Crc);
    peer.decide = [&](size_t, int32_t, const SeenPacket&) -> std::optional<Action> {
        return Action{false, {Ctl::NAK}};
    };
    TempFile file(Pattern(500, 15));
    EXPECT_EQ(RunSend(bench, file, {'C'}, {false, true}), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    for (const SeenPacket& p : peer.packets) EXPECT_EQ(p.number, 0);
    EXPECT_EQ(peer.packets.size(), 11u);
    // It gives up as every send does: the cancel's CANs, no EOT.
    EXPECT_EQ(peer.eots, 0);
    EXPECT_EQ(peer.cans, 6);
    EXPECT_STREQ(EndingReason(), EndReasons::TooManyErrors);
}

}  // namespace
