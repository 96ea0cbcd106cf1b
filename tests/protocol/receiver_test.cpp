// The file receiver on the bench: whole receives against a scripted sender on COM1, in
// virtual time, through the real driver, status screen and files.
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/bench.h"
#include "platform/machine.h"
#include "protocol/packet.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/testing_peer.h"
#include "tests/protocol/testing_receive.h"

namespace {

using receiver_test::Append;
using receiver_test::FieldLog;
using receiver_test::kBlock;
using receiver_test::MakePacket;
using receiver_test::PacketFaults;
using receiver_test::PatternFile;
using receiver_test::PeerMode;
using receiver_test::ReceiverBench;
using receiver_test::ScriptedSender;
using receiver_test::ScriptedStream;

namespace Fields {
constexpr int Mode = 2;
constexpr int Received = 3;
constexpr int LastNak = 4;
constexpr int LastError = 5;
constexpr int Errors = 6;
constexpr int Status = 8;
}  // namespace Fields

using ReceiveTest = ReceiverBench;

// The bytes of a reply list, as (code, sequence byte) pairs.
std::vector<std::pair<int, int>> Replies(const ScriptedSender& peer) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : peer.replies) out.emplace_back(r.code, r.seq);
    return out;
}

// Time at which the receiver first sent a byte, in virtual ms.
uint64_t FirstSentAt(platform::ScriptedLine& line, uint8_t byte) {
    for (size_t i = 0; i < line.sent.size(); ++i) {
        if (line.sent[i] == byte) return line.sentAtMs[i];
    }
    return UINT64_MAX;
}

void ExpectCompleteReceive(const ReceiveTest& t, const std::vector<uint8_t>& file) {
    EXPECT_TRUE(Transfer.ReceiveDone);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(Transfer.BlocksReceived, static_cast<int32_t>(file.size() / kBlock));
    EXPECT_EQ(t.FileBytes(), file);
}

void ExpectFailedReceive(const ReceiveTest& t) {
    EXPECT_FALSE(Transfer.ReceiveDone);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_FALSE(t.FileExists());
}

// ---------------------------------------------------------------- mode settling

struct ModeCase {
    const char* what;
    PeerMode mode;
    std::vector<uint8_t> startSignals;  // as the sender saw them, up to the answered one
    const char* modeText;
    uint64_t answeredAfterMs;  // when the answered start signal went out, from the first
};

// Each 'W' waits 12 units of 1024 ms for an answer; each 'C' as long.
constexpr uint64_t kStartWaitMs = 12 * 1024;

class ModeSettlingTest : public ReceiverBench, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSettlingTest, SettlesOnTheFirstModeTheSenderAnswers) {
    const ModeCase& c = GetParam();
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, c.mode, file);
    FieldLog mode(*this, bench.Com(1), Fields::Mode, 14);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_EQ(peer.startSignals, c.startSignals) << c.what;
    EXPECT_TRUE(mode.Saw(c.modeText)) << c.what;
    auto& line = bench.Com(1);
    const uint64_t first = FirstSentAt(line, 'W');
    const uint64_t answered = FirstSentAt(line, c.startSignals.back());
    EXPECT_GE(answered - first, c.answeredAfterMs) << c.what;
    EXPECT_LT(answered - first, c.answeredAfterMs + 100) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ModeSettlingTest,
    ::testing::Values(
        ModeCase{"windowed", PeerMode::Windowed, {'W'}, "Kestrel.", 0},
        ModeCase{"CRC after four W", PeerMode::Crc, {'W', 'W', 'W', 'W', 'C'}, "CRC Xmodem.",
                 4 * kStartWaitMs},
        ModeCase{"checksum after four W and three C", PeerMode::Checksum,
                 {'W', 'W', 'W', 'W', 'C', 'C', 'C', Ctl::NAK}, "CSUM Xmodem.",
                 7 * kStartWaitMs}));


// ---------------------------------------------------------------- replies

TEST_F(ReceiveTest, WindowedAckCarriesTheBlockNumberAndThree) {
    const auto file = PatternFile(6);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    const std::vector<std::pair<int, int>> expected = {
        {Ctl::ACK, 1}, {Ctl::ACK, 2}, {Ctl::ACK, 3}, {Ctl::ACK, 0}, {Ctl::ACK, 1},
        {Ctl::ACK, 2},  // block 6
        {Ctl::NAK, -1}, {Ctl::ACK, -1}};  // the EOT exchange
    EXPECT_EQ(Replies(peer), expected);
}

struct FaultCase {
    const char* what;
    PeerMode mode;
    PacketFaults fault;  // applied to the first send of block 3
    const char* errorText;
};

class PacketFaultTest : public ReceiverBench, public ::testing::WithParamInterface<FaultCase> {};

// A damaged packet is answered with NAK (and, windowed, the block wanted next), its
// error shown and counted, and the transfer recovers to the exact file.
TEST_P(PacketFaultTest, RejectsTheDamagedPacketAndRecovers) {
    const FaultCase& c = GetParam();
    const auto file = PatternFile(5);
    ScriptedSender peer(bench, c.mode, file);
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block == 3 && attempt == 0) {
            line = MakePacket(c.mode, 3, peer.Block(3), c.fault);
        }
    };
    FieldLog lastError(*this, bench.Com(1), Fields::LastError);
    FieldLog errors(*this, bench.Com(1), Fields::Errors, 3);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(lastError.Saw(c.errorText)) << c.what;
    EXPECT_TRUE(errors.Saw("  1")) << c.what;
    const int seq = c.mode == PeerMode::Windowed ? 3 : -1;
    const auto replies = Replies(peer);
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies[2], std::make_pair(int(Ctl::NAK), seq)) << c.what;
    EXPECT_EQ(Transfer.ErrorCount, 0);
}

PacketFaults Complement() { PacketFaults f; f.badComplement = true; return f; }
PacketFaults BadCheck() { PacketFaults f; f.badCheck = true; return f; }
PacketFaults Cut(size_t keep) { PacketFaults f; f.keepLineBytes = keep; return f; }

INSTANTIATE_TEST_SUITE_P(
    Receiver, PacketFaultTest,
    ::testing::Values(
        FaultCase{"windowed complement", PeerMode::Windowed, Complement(),
                  "Sequence complement error."},
        FaultCase{"windowed CRC", PeerMode::Windowed, BadCheck(), "CRC/Checksum error"},
        FaultCase{"windowed cut short", PeerMode::Windowed, Cut(70), "Short block error."},
        FaultCase{"CRC complement", PeerMode::Crc, Complement(), "Sequence complement error."},
        FaultCase{"CRC check", PeerMode::Crc, BadCheck(), "CRC/Checksum error"},
        FaultCase{"CRC cut short", PeerMode::Crc, Cut(70), "Short block error."},
        FaultCase{"checksum check", PeerMode::Checksum, BadCheck(), "CRC/Checksum error"},
        FaultCase{"checksum cut short", PeerMode::Checksum, Cut(131), "Short block error."}));

// The sum of 128 bytes of 0xFF is 0x80 modulo 256: the receiver takes exactly that
// check byte, and no other.
TEST_F(ReceiveTest, ChecksumOfAllOnesBlockIs0x80) {
    const std::vector<uint8_t> file(kBlock, 0xFF);
    ScriptedSender peer(bench, PeerMode::Checksum, file);
    std::vector<uint8_t> firstLine;
    peer.mangle = [&](int32_t, int attempt, std::vector<uint8_t>& line) {
        if (attempt == 0) {
            firstLine = line;
            line.back() = 0x7F;  // one short of the sum: rejected
        }
    };
    EXPECT_EQ(Receive(), -1);

    ASSERT_EQ(firstLine.size(), 132u);
    EXPECT_EQ(firstLine.back(), 0x80);
    ExpectCompleteReceive(*this, file);
    ASSERT_GE(peer.replies.size(), 2u);
    EXPECT_EQ(peer.replies[0].code, Ctl::NAK);
    EXPECT_EQ(peer.replies[1].code, Ctl::ACK);
}

// After a windowed NAK the sender may have four packets in flight: four packets with
// another number pass without a reply or an error, the fifth is reported.
TEST_F(ReceiveTest, AfterWindowedNakFourStrayPacketsPassAndTheFifthIsOutOfSequence) {
    const auto file = PatternFile(2);
    auto block = [&](int n) {
        return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
    };
    std::vector<uint8_t> stream;
    Append(stream, MakePacket(PeerMode::Windowed, 1, block(1)));
    Append(stream, MakePacket(PeerMode::Windowed, 2, block(2), BadCheck()));
    for (uint8_t stray : {5, 6, 7, 8, 9}) {
        Append(stream, MakePacket(PeerMode::Windowed, stray, block(2)));
    }
    Append(stream, MakePacket(PeerMode::Windowed, 2, block(2)));
    stream.push_back(Ctl::EOT);
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, 'W', stream);
    FieldLog lastError(*this, bench.Com(1), Fields::LastError);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    const std::vector<uint8_t> expected = {Ctl::ACK, 1, Ctl::NAK, 2, Ctl::NAK, 2,
                                           Ctl::ACK, 2, Ctl::NAK, Ctl::ACK};
    EXPECT_EQ(peer.received, expected);
    EXPECT_TRUE(lastError.Saw("Out of sequence."));
    ExpectCompleteReceive(*this, file);
}

// The sender repeating the block just accepted is out of sequence like any other
// number; the rejected packet's data (EOT, CAN and SOH among it) is never taken for
// the line's own signals.
TEST_F(ReceiveTest, RepeatOfLastBlockIsOutOfSequenceAndItsDataIsShielded) {
    std::vector<uint8_t> file = PatternFile(2);
    const uint8_t signals[] = {Ctl::EOT, Ctl::EOT, Ctl::CAN, Ctl::CAN, Ctl::SOH, 2, 0xFD};
    std::copy(std::begin(signals), std::end(signals), file.begin() + 20);
    auto block = [&](int n) {
        return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
    };
    std::vector<uint8_t> stream;
    Append(stream, MakePacket(PeerMode::Crc, 1, block(1)));
    Append(stream, MakePacket(PeerMode::Crc, 1, block(1)));
    Append(stream, MakePacket(PeerMode::Crc, 2, block(2)));
    stream.push_back(Ctl::EOT);
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, 'C', stream);
    FieldLog lastError(*this, bench.Com(1), Fields::LastError);
    EXPECT_EQ(Receive(), -1);

    const std::vector<uint8_t> expected = {Ctl::ACK, Ctl::NAK, Ctl::ACK, Ctl::NAK, Ctl::ACK};
    EXPECT_EQ(peer.received, expected);
    EXPECT_TRUE(lastError.Saw("Out of sequence."));
    ExpectCompleteReceive(*this, file);
}

// Block numbers travel as 8 bits: 255 is followed by 0. 258 blocks also make four
// full buffer writes and a final one.
TEST_F(ReceiveTest, BlockNumberWrapsFrom255To0) {
    const auto file = PatternFile(258);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
}

// Ten errors without an accepted packet end the receive; nothing is left on disk.
struct ErrorRunCase {
    const char* what;
    PeerMode mode;
    bool everyPacketBad;  // otherwise: the sender falls silent after block 1
    const char* lastError;
};

class TenErrorsTest : public ReceiverBench, public ::testing::WithParamInterface<ErrorRunCase> {};

TEST_P(TenErrorsTest, EndWithMaximumErrorsAndNoFile) {
    const ErrorRunCase& c = GetParam();
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, c.mode, file);
    peer.mangle = [&](int32_t block, int, std::vector<uint8_t>& line) {
        if (c.everyPacketBad) {
            line = MakePacket(c.mode, static_cast<uint8_t>(block), peer.Block(block), BadCheck());
        } else if (block > 1) {
            line.clear();
        }
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(Fields::Status), "Maximum errors exceeded.") << c.what;
    EXPECT_EQ(FieldTrimmed(Fields::LastError), c.lastError) << c.what;
    EXPECT_EQ(Field(Fields::Errors, 3), " 10") << c.what;
    int naks = 0;
    for (const auto& r : peer.replies) naks += r.code == Ctl::NAK;
    EXPECT_EQ(naks, 10) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, TenErrorsTest,
    ::testing::Values(
        ErrorRunCase{"CRC, every packet damaged", PeerMode::Crc, true, "CRC/Checksum error"},
        ErrorRunCase{"windowed, every packet damaged", PeerMode::Windowed, true,
                     "CRC/Checksum error"},
        ErrorRunCase{"windowed, silence", PeerMode::Windowed, false, "Timeout packet start."},
        ErrorRunCase{"checksum, silence", PeerMode::Checksum, false,
                     "Timeout packet start."}));

// Nine errors and then a good packet: the count goes back to 0 and the Last Error line
// is cleared.
TEST_F(ReceiveTest, GoodPacketAfterNineErrorsResetsTheCount) {
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block == 2 && attempt < 9) {
            line = MakePacket(PeerMode::Crc, 2, peer.Block(2), BadCheck());
        }
    };
    FieldLog errors(*this, bench.Com(1), Fields::Errors, 3);
    FieldLog lastError(*this, bench.Com(1), Fields::LastError);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(errors.Saw("  9"));
    EXPECT_EQ(Field(Fields::Errors, 3), "  0");
    // The Last Error line was blanked by the good packet; the EOT exchange wrote after.
    EXPECT_TRUE(lastError.SawExactly(""));
    EXPECT_EQ(FieldTrimmed(Fields::LastError), "First EOT received.");
    EXPECT_EQ(Field(Fields::LastNak, 6), "     2");
}

// ---------------------------------------------------------------- end of the file

// The first EOT is answered with NAK; a second one, or fifteen quiet seconds, with ACK.
class EotExchangeTest : public ReceiverBench, public ::testing::WithParamInterface<int> {};

TEST_P(EotExchangeTest, FirstEotIsNakedAndSecondEotOrSilenceAcked) {
    const int eotsSent = GetParam();
    const auto file = PatternFile(2);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    peer.eotLimit = eotsSent;
    FieldLog lastError(*this, bench.Com(1), Fields::LastError);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    ASSERT_EQ(peer.replies.size(), 4u);
    EXPECT_EQ(peer.replies[2].code, Ctl::NAK);
    EXPECT_EQ(peer.replies[3].code, Ctl::ACK);
    EXPECT_TRUE(lastError.Saw("First EOT received."));
    const uint64_t gap = peer.replies[3].atMs - peer.replies[2].atMs;
    if (eotsSent == 1) {
        EXPECT_GE(gap, 15u * 1024);
        EXPECT_LT(gap, 15u * 1024 + 100);
    } else {
        EXPECT_LT(gap, 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(Receiver, EotExchangeTest, ::testing::Values(2, 1),
                         [](const auto& info) {
                             return info.param == 2 ? "SecondEot" : "QuietAfterFirst";
                         });

// The buffer holds 64 blocks: they go to disk in one write right after the 64th ACK,
// and no final write follows; a 65th block ends with a final write of one record.
class BufferWriteTest : public ReceiverBench, public ::testing::WithParamInterface<int> {};

TEST_P(BufferWriteTest, SixtyFourBlocksAreOneWriteAndTheRestFollowsAtTheEnd) {
    const int blocks = GetParam();
    const auto file = PatternFile(blocks);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    std::vector<uintmax_t> sizes;  // the file's size whenever it changed, seen at each reply
    auto chained = bench.Com(1).onTransmit;
    bench.Com(1).onTransmit = [&](uint8_t b) {
        chained(b);
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec && (sizes.empty() || sizes.back() != size)) sizes.push_back(size);
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    const std::vector<uintmax_t> duringReceive =
        blocks >= 64 ? std::vector<uintmax_t>{0, 64 * kBlock} : std::vector<uintmax_t>{0};
    EXPECT_EQ(sizes, duringReceive);
    EXPECT_EQ(FieldTrimmed(Fields::Status) == "Writing final blocks.", blocks != 64);
}

INSTANTIATE_TEST_SUITE_P(Receiver, BufferWriteTest, ::testing::Values(63, 64, 65));

// A disk that fills: at the 64-block write, or at the final one after the EOT exchange.
struct DiskCase {
    const char* what;
    int blocks;
    int64_t diskFree;
    const char* status;
};

class DiskFullTest : public ReceiverBench, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskFullTest, ReportsDiskWriteErrorAndLeavesNoFile) {
    const DiskCase& c = GetParam();
    const auto file = PatternFile(c.blocks);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    bareScreen = true;
    EXPECT_EQ(bench.Run([&] {
        receiver_test::TakeCom1();
        platform::SetHeapLimit(0);
        platform::SetDiskFree(c.diskFree);
        ReceiveFile(path);
    }), -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(Fields::Status, 32), c.status) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DiskFullTest,
    ::testing::Values(DiskCase{"buffer write", 70, 4096, "Disk write error"},
                      DiskCase{"final write", 65, 64 * 128, "Disk write error end of receive."}));

// A block write that the system fails is not a full disk: it ends the program.
TEST_F(ReceiveTest, FailedBlockWriteIsAFatalRunTimeError) {
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    EXPECT_EQ(bench.Run([&] {
        receiver_test::TakeCom1();
        platform::FailNext(platform::FileOp::Write, 101);
        ReceiveFile(path);
    }), 101);
}

// The file is created exclusively: never over an existing file, never through a
// symbolic link. No window opens and nothing is sent.
TEST_F(ReceiveTest, ExistingNameOrSymlinkIsNeverWrittenAndTheReceiveFails) {
    const std::string target = dir + "/target.dat";
    std::ofstream(target) << "keep";
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        std::filesystem::remove(path);
        if (pass == 0) std::ofstream(path) << "old";
        if (pass == 1) std::filesystem::create_symlink(target, path);
        if (pass == 2) std::filesystem::create_symlink(dir + "/missing.dat", path);
        bench.Com(1).sent.clear();
        EXPECT_EQ(Receive(), -1);
        EXPECT_TRUE(Transfer.OpenFailed);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_FALSE(Transfer.FileCreatedHere);
        EXPECT_TRUE(bench.Com(1).sent.empty());
        EXPECT_EQ(bench.Text(18, 5, 1), " ");  // no frame
        std::ifstream in(target);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "keep");
        EXPECT_FALSE(std::filesystem::exists(dir + "/missing.dat"));
    }
}

}  // namespace
