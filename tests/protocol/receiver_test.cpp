// The file receiver on the bench: whole receives against a scripted sender on COM1, in
// virtual time, through the real driver, status screen and files.
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "display/status.h"
#include "platform/bench.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "protocol/packet.h"
#include "protocol/receive_state.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace receiver_test {
namespace {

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

// ---------------------------------------------------------------- mode settling

struct ModeCase {
    const char* what;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }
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
    FieldLog mode(*this, bench.Com(1), RecvFields::Mode, 14);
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

INSTANTIATE_TEST_SUITE_P(Receiver, ModeSettlingTest,
                         ::testing::Values(ModeCase{"windowed", PeerMode::Windowed, {'W'}, "Kestrel.", 0},
                                           ModeCase{"CRC after four W",
                                                    PeerMode::Crc,
                                                    {'W', 'W', 'W', 'W', 'C'},
                                                    "CRC Xmodem.",
                                                    4 * kStartWaitMs},
                                           ModeCase{"checksum after four W and three C",
                                                    PeerMode::Checksum,
                                                    {'W', 'W', 'W', 'W', 'C', 'C', 'C', Ctl::NAK},
                                                    "CSUM Xmodem.",
                                                    7 * kStartWaitMs}));

// ---------------------------------------------------------------- replies

TEST_F(ReceiveTest, WindowedAckCarriesTheBlockNumberAndThree) {
    const auto file = PatternFile(6);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    FieldLog received(*this, bench.Com(1), RecvFields::Received, 4);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_EQ(received.seen.back(), "   6");
    const std::vector<std::pair<int, int>> expected = {
        {Ctl::ACK, 1},  {Ctl::ACK, 2}, {Ctl::ACK, 3}, {Ctl::ACK, 0}, {Ctl::ACK, 1}, {Ctl::ACK, 2},  // block 6
        {Ctl::NAK, -1}, {Ctl::ACK, -1}};  // the EOT exchange
    EXPECT_EQ(Replies(peer), expected);
}

// The receiver tells the line how much of a packet is still to come, so that the host
// can wake it once, when the packet is in: the bytes on their way and never more, or
// the wake would come late (a CRC byte may be stuffed, which the count cannot know).
class PacketHintTest : public ReceiverBench, public ::testing::WithParamInterface<PeerMode> {};

TEST_P(PacketHintTest, AsksForTheRestOfEachPacketAndNoMore) {
    const std::vector<uint8_t> file(3 * 128, 'A');
    ScriptedSender peer(bench, GetParam(), file);
    peer.window = 1;  // nothing of the next packet is on its way while one is read
    auto& line = bench.Com(1);
    int hints = 0;
    line.onTransmit = [&, previous = line.onTransmit](uint8_t b) {
        if (b == Ctl::ACK && line.expectCalls > hints) {
            hints = line.expectCalls;
            EXPECT_GT(line.expected, 100u);
            EXPECT_GE(line.pendingAtExpect, line.expected);
            EXPECT_LE(line.pendingAtExpect, line.expected + 2);
        }
        previous(b);
    };
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    EXPECT_GE(hints, 3);
}

INSTANTIATE_TEST_SUITE_P(Receiver, PacketHintTest,
                         ::testing::Values(PeerMode::Windowed, PeerMode::Crc, PeerMode::Checksum));

struct FaultCase {
    const char* what;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }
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
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    FieldLog errors(*this, bench.Com(1), RecvFields::Errors, 3);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(lastError.Saw(c.errorText)) << c.what;
    EXPECT_TRUE(errors.Saw("  1")) << c.what;
    EXPECT_FALSE(errors.Saw("  2")) << c.what;  // one damaged packet, one error
    // The next good packet wipes the whole text off the Last Error line.
    EXPECT_TRUE(lastError.SawThen(c.errorText, "")) << c.what;
    const int seq = c.mode == PeerMode::Windowed ? 3 : -1;
    const auto replies = Replies(peer);
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies[2], std::make_pair(int(Ctl::NAK), seq)) << c.what;
    EXPECT_EQ(Receiving.ErrorCount, 0);
}

PacketFaults Complement() {
    PacketFaults f;
    f.badComplement = true;
    return f;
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
PacketFaults CheckByte(uint8_t b) {
    PacketFaults f;
    f.checkByte = b;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, PacketFaultTest,
    ::testing::Values(
        FaultCase{"windowed complement", PeerMode::Windowed, Complement(), "Sequence complement error."},
        FaultCase{"windowed CRC", PeerMode::Windowed, BadCheck(), "CRC/Checksum error"},
        FaultCase{"windowed cut short", PeerMode::Windowed, Cut(70), "Short block error."},
        FaultCase{"CRC complement", PeerMode::Crc, Complement(), "Sequence complement error."},
        FaultCase{"CRC check", PeerMode::Crc, BadCheck(), "CRC/Checksum error"},
        FaultCase{"CRC cut short", PeerMode::Crc, Cut(70), "Short block error."},
        FaultCase{"checksum check", PeerMode::Checksum, BadCheck(), "CRC/Checksum error"},
        // The wrong check byte is SOH: it belongs to the packet and starts nothing.
        FaultCase{"checksum check byte SOH", PeerMode::Checksum, CheckByte(Ctl::SOH), "CRC/Checksum error"},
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
    // A sender waits for the reply to its EOT: the quiet after it counts as the second.
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, 'W', stream);
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    const std::vector<uint8_t> expected = {Ctl::ACK, 1,        Ctl::NAK, 2,        Ctl::NAK,
                                           2,        Ctl::ACK, 2,        Ctl::NAK, Ctl::ACK};
    EXPECT_EQ(peer.received, expected);
    EXPECT_TRUE(lastError.Saw("Out of sequence."));
    ExpectCompleteReceive(*this, file);
}

// A windowed sender repeating the block just accepted is out of sequence like any
// other number and is told which block to go on from; without sequence bytes the repeat
// means the sender lost the ACK, so it is acknowledged again and stored once. Either
// way its data (EOT, CAN and SOH among it) is never taken for the line's own signals.
struct RepeatCase {
    const char* what;
    friend void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    uint8_t trigger;
    std::vector<uint8_t> replies;
    bool outOfSequence;
};

class RepeatTest : public ReceiverBench, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatTest, RepeatOfLastBlockNeverCorruptsTheFile) {
    const RepeatCase& c = GetParam();
    std::vector<uint8_t> file = PatternFile(2);
    const uint8_t signals[] = {Ctl::EOT, Ctl::EOT, Ctl::CAN, Ctl::CAN, Ctl::SOH, 2, 0xFD};
    std::copy(std::begin(signals), std::end(signals), file.begin() + 20);
    auto block = [&](int n) {
        return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
    };
    std::vector<uint8_t> stream;
    Append(stream, MakePacket(c.mode, 1, block(1)));
    Append(stream, MakePacket(c.mode, 1, block(1)));
    Append(stream, MakePacket(c.mode, 2, block(2)));
    // A sender waits for the reply to its EOT: the quiet after it counts as the second.
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, c.trigger, stream);
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    EXPECT_EQ(Receive(), -1);

    EXPECT_EQ(peer.received, c.replies);
    EXPECT_EQ(lastError.Saw("Out of sequence."), c.outOfSequence);
    ExpectCompleteReceive(*this, file);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, RepeatTest,
    ::testing::Values(
        RepeatCase{"Windowed",
                   PeerMode::Windowed,
                   Ctl::StartWindowed,
                   {Ctl::ACK, 1, Ctl::NAK, 2, Ctl::ACK, 2, Ctl::NAK, Ctl::ACK},
                   true},
        RepeatCase{
            "Crc", PeerMode::Crc, Ctl::StartCrc, {Ctl::ACK, Ctl::ACK, Ctl::ACK, Ctl::NAK, Ctl::ACK}, false}),
    [](const auto& info) { return std::string(info.param.what); });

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
    friend void PrintTo(const ErrorRunCase& c, std::ostream* os) { *os << c.what; }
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
    EXPECT_EQ(FieldTrimmed(RecvFields::Status), "Maximum errors exceeded.") << c.what;
    EXPECT_EQ(FieldTrimmed(RecvFields::LastError), c.lastError) << c.what;
    EXPECT_EQ(Field(RecvFields::Errors, 3), " 10") << c.what;
    int naks = 0;
    for (const auto& r : peer.replies) naks += r.code == Ctl::NAK;
    // One NAK per error; in the plain modes a sender that falls silent after block 1 is
    // also asked once a quiet second after that block's ACK, before the timeouts begin.
    const int askedAgain = c.mode != PeerMode::Windowed && !c.everyPacketBad ? 1 : 0;
    EXPECT_EQ(naks, 10 + askedAgain) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, TenErrorsTest,
    ::testing::Values(ErrorRunCase{"CRC, every packet damaged", PeerMode::Crc, true, "CRC/Checksum error"},
                      ErrorRunCase{"windowed, every packet damaged", PeerMode::Windowed, true,
                                   "CRC/Checksum error"},
                      ErrorRunCase{"windowed, silence", PeerMode::Windowed, false, "Timeout packet start."},
                      ErrorRunCase{"checksum, silence", PeerMode::Checksum, false, "Timeout packet start."}));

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
    FieldLog errors(*this, bench.Com(1), RecvFields::Errors, 3);
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(errors.Saw("  9"));
    EXPECT_EQ(Field(RecvFields::Errors, 3), "  0");
    // The Last Error line was blanked by the good packet; the EOT exchange wrote after.
    EXPECT_TRUE(lastError.SawThen("CRC/Checksum error", ""));
    EXPECT_EQ(FieldTrimmed(RecvFields::LastError), "First EOT received.");
    EXPECT_EQ(Field(RecvFields::LastNak, 6), "     2");
}

// ---------------------------------------------------------------- end of the file

// The first EOT is answered with NAK; a second one, or fifteen quiet seconds, with ACK.
class EotExchangeTest : public ReceiverBench, public ::testing::WithParamInterface<int> {};

TEST_P(EotExchangeTest, FirstEotIsNakedAndSecondEotOrSilenceAcked) {
    const int eotsSent = GetParam();
    const auto file = PatternFile(2);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    peer.eotLimit = eotsSent;
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    ASSERT_EQ(peer.replies.size(), 4u);
    EXPECT_EQ(peer.replies[2].code, Ctl::NAK);
    EXPECT_EQ(peer.replies[3].code, Ctl::ACK);
    EXPECT_TRUE(lastError.Saw("First EOT received."));
    const uint64_t gap = peer.replies[3].atMs - peer.replies[2].atMs;
    // Each EOT is answered once the line has stayed quiet after it for a moment.
    if (eotsSent == 1) {
        EXPECT_GE(gap, 15u * 1024);
        EXPECT_LT(gap, 15u * 1024 + 200);
    } else {
        EXPECT_LT(gap, 200u);
    }
}

// A sender with nothing to send answers the start signal with EOT, whichever start
// signal it answers: the exchange still runs its two steps, and the file is empty.
class EmptyFileTest : public ReceiverBench, public ::testing::WithParamInterface<PeerMode> {};

TEST_P(EmptyFileTest, EmptyFileStillRunsTheEotExchange) {
    ScriptedSender peer(bench, GetParam(), {});
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, {});
    EXPECT_TRUE(FileExists());
    EXPECT_TRUE(lastError.Saw("First EOT received."));
    ASSERT_GE(peer.replies.size(), 2u);
    EXPECT_EQ(peer.replies.back().code, Ctl::ACK);
    EXPECT_EQ(peer.replies[peer.replies.size() - 2].code, Ctl::NAK);
}

INSTANTIATE_TEST_SUITE_P(Receiver, EmptyFileTest,
                         ::testing::Values(PeerMode::Windowed, PeerMode::Crc, PeerMode::Checksum),
                         [](const auto& info) {
                             return info.param == PeerMode::Windowed ? std::string("Windowed")
                                    : info.param == PeerMode::Crc    ? std::string("Crc")
                                                                     : std::string("Checksum");
                         });

INSTANTIATE_TEST_SUITE_P(Receiver, EotExchangeTest, ::testing::Values(2, 1),
                         [](const auto& info) { return info.param == 2 ? "SecondEot" : "QuietAfterFirst"; });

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
    EXPECT_EQ(FieldTrimmed(RecvFields::Status) == "Writing final blocks.", blocks != 64);
}

INSTANTIATE_TEST_SUITE_P(Receiver, BufferWriteTest, ::testing::Values(63, 64, 65));

// A disk that fills: at the 64-block write, or at the final one after the EOT exchange.
struct DiskCase {
    const char* what;
    friend void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.what; }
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
    }),
              -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(RecvFields::Status, 32), c.status) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Receiver, DiskFullTest,
                         ::testing::Values(DiskCase{"buffer write", 70, 4096, "Disk write error"},
                                           DiskCase{"final write", 65, 64 * 128,
                                                    "Disk write error end of receive."}));

// A block write that the system fails is not a full disk: it ends the program.
TEST_F(ReceiveTest, FailedBlockWriteIsAFatalRunTimeError) {
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    EXPECT_EQ(bench.Run([&] {
        receiver_test::TakeCom1();
        platform::FailNext(platform::FileOp::Write, 101);
        ReceiveFile(path);
    }),
              101);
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
        EXPECT_TRUE(Receiving.OpenFailed);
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

// ---------------------------------------------------------------- shielding

// Every block ends with CAN CAN, a header of block 3 and EOT EOT, where noise that
// pushes a packet's tail past the count leaves them for the wait.
std::vector<uint8_t> SignalFile(size_t blocks) {
    std::vector<uint8_t> file = PatternFile(blocks);
    const uint8_t signals[] = {Ctl::CAN, Ctl::CAN, Ctl::SOH, 3, 0xFC, Ctl::EOT, Ctl::EOT};
    for (size_t b = 0; b < blocks; ++b) {
        std::copy(std::begin(signals), std::end(signals), file.begin() + (b + 1) * kBlock - sizeof(signals));
    }
    return file;
}

PacketFaults Noise(size_t bytes) {
    PacketFaults f;
    f.insertNoise = bytes;
    return f;
}

struct ShieldCase {
    const char* what;
    friend void PrintTo(const ShieldCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    PacketFaults fault;  // on the first send of block 2
};

class ShieldingTest : public ReceiverBench, public ::testing::WithParamInterface<ShieldCase> {};

// The data of packets that the receiver rejects or passes over (in windowed mode, the
// ones in flight behind a NAK) is never taken for EOT, CAN or a packet start.
TEST_P(ShieldingTest, DataOfSkippedOrRejectedPacketsIsNeverTakenForSignals) {
    const ShieldCase& c = GetParam();
    const auto file = SignalFile(8);
    ScriptedSender peer(bench, c.mode, file);
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block == 2 && attempt == 0) line = MakePacket(c.mode, 2, peer.Block(2), c.fault);
    };
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(peer.done) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ShieldingTest,
    ::testing::Values(ShieldCase{"windowed, CRC error", PeerMode::Windowed, BadCheck()},
                      ShieldCase{"windowed, complement", PeerMode::Windowed, Complement()},
                      ShieldCase{"windowed, cut short", PeerMode::Windowed, Cut(60)},
                      ShieldCase{"windowed, noise added", PeerMode::Windowed, Noise(4)},
                      ShieldCase{"CRC, complement", PeerMode::Crc, Complement()},
                      ShieldCase{"CRC, noise added", PeerMode::Crc, Noise(4)},
                      ShieldCase{"checksum, complement", PeerMode::Checksum, Complement()}));

// A packet whose marker was damaged on the line goes by unseen: its data, rich in EOT
// and CAN, must not end the file or the transfer; the sender is brought back to it.
struct MarkerCase {
    const char* what;
    friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    std::function<void(std::vector<uint8_t>&)> damage;
};

class DamagedMarkerTest : public ReceiverBench, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(DamagedMarkerTest, UnseenPacketNeverEndsTheFile) {
    const MarkerCase& c = GetParam();
    auto file = SignalFile(3);
    file[128] = Ctl::EOT;  // block 2 opens with an EOT pair
    file[129] = Ctl::EOT;
    ScriptedSender peer(bench, c.mode, file);
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block == 2 && attempt == 0) c.damage(line);
    };
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(peer.done) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DamagedMarkerTest,
    ::testing::Values(
        MarkerCase{"CRC, SOH flipped", PeerMode::Crc, [](auto& line) { line[0] ^= 0x01; }},
        MarkerCase{"checksum, SOH lost", PeerMode::Checksum, [](auto& line) { line.erase(line.begin()); }},
        MarkerCase{"CRC, SOH turned into EOT", PeerMode::Crc, [](auto& line) { line[0] = Ctl::EOT; }},
        MarkerCase{"CRC, noise EOT pair ahead of the packet", PeerMode::Crc,
                   [](auto& line) {
                       line.insert(line.begin(), {Ctl::EOT, Ctl::EOT});
                   }},
        MarkerCase{"windowed, noise EOT pair ahead of the packet", PeerMode::Windowed,
                   [](auto& line) {
                       line.insert(line.begin(), {Ctl::EOT, Ctl::EOT});
                   }},
        MarkerCase{"windowed, SOH flipped", PeerMode::Windowed, [](auto& line) { line[1] ^= 0x01; }},
        MarkerCase{"windowed, SYN lost", PeerMode::Windowed, [](auto& line) { line.erase(line.begin()); }},
        MarkerCase{"windowed, CAN between SYN and SOH", PeerMode::Windowed,
                   [](auto& line) { line.insert(line.begin() + 1, Ctl::CAN); }}));

// ---------------------------------------------------------------- cancelling

struct CtrlXCase {
    const char* what;
    friend void PrintTo(const CtrlXCase& c, std::ostream* os) { *os << c.what; }
    bool duringStart;  // pressed while the receiver offers 'W'
    bool busyLine;     // the sender keeps sending after the cancel
    int cansSent;
    const char* lastError;
};

class CtrlXTest : public ReceiverBench, public ::testing::WithParamInterface<CtrlXCase> {};

TEST_P(CtrlXTest, SendsCanPairsUntilTheLineAnswersOrGoesQuiet) {
    const CtrlXCase& c = GetParam();
    const auto file = PatternFile(4);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    peer.answersW = !c.duringStart;
    peer.mangle = [&](int32_t block, int, std::vector<uint8_t>& line) {
        if (block == 1) return;
        line.clear();
        if (c.busyLine && block == 2) line.assign(60000, 'A');  // a minute of chatter
    };
    bench.PressKeyAt(2000, Ctl::CtrlX);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(peer.cansSeen, c.cansSent) << c.what;
    // On a quiet line the ^X is noticed when the wait for a packet times out, so the
    // text goes over "Timeout packet start.".
    EXPECT_EQ(FieldTrimmed(RecvFields::LastError).rfind(c.lastError, 0), 0u)
        << c.what << ": " << FieldTrimmed(RecvFields::LastError);
    EXPECT_EQ(Transfer.LastKey, Ctl::CtrlX);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, CtrlXTest,
    ::testing::Values(CtrlXCase{"quiet line", false, false, 2, "^X entered."},
                      CtrlXCase{"busy line", false, true, 6, "^X entered."},
                      // The windowed attempt takes ^X as a cancel, so both texts show, one over the other.
                      CtrlXCase{"during the start", true, false, 2, "Cancel received."}));

// Every receive that ends in failure on its own tells the sender with the CAN pairs of
// a ^X ending, so that a sender stops at once instead of sending into a receive that is
// over (and, at the end, offering it an EOT). The header's failures do so as well
// (receiver_long_test).
struct FailedEndingCase {
    const char* what;
    friend void PrintTo(const FailedEndingCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    int blocks;
    bool everyPacketBad;
    bool silentAfterBlockOne;
    int64_t diskFree;  // -1: no limit
    const char* status;
};

class FailedEndingTest : public ReceiverBench, public ::testing::WithParamInterface<FailedEndingCase> {};

TEST_P(FailedEndingTest, EndsWithTheCancelPairsToTheSender) {
    const FailedEndingCase& c = GetParam();
    const auto file = PatternFile(c.blocks);
    ScriptedSender peer(bench, c.mode, file);
    peer.mangle = [&](int32_t block, int, std::vector<uint8_t>& line) {
        if (c.everyPacketBad)
            line = MakePacket(c.mode, static_cast<uint8_t>(block), peer.Block(block), BadCheck());
        if (c.silentAfterBlockOne && block > 1) line.clear();
    };
    bareScreen = true;
    EXPECT_EQ(bench.Run([&] {
        receiver_test::TakeCom1();
        platform::SetHeapLimit(0);
        if (c.diskFree >= 0) platform::SetDiskFree(c.diskFree);
        ReceiveFile(path);
    }),
              -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(RecvFields::Status, 32), c.status);
    const std::vector<uint8_t>& sent = bench.Com(1).sent;
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(sent.end() - 2, sent.end()), (std::vector<uint8_t>{Ctl::CAN, Ctl::CAN}));
    EXPECT_GE(peer.cansSeen, 2);
}

INSTANTIATE_TEST_SUITE_P(Receiver, FailedEndingTest,
                         ::testing::Values(FailedEndingCase{"errors, every packet damaged", PeerMode::Crc, 3,
                                                            true, false, -1, "Maximum errors exceeded."},
                                           FailedEndingCase{"errors, the sender silent", PeerMode::Windowed,
                                                            3, false, true, -1, "Maximum errors exceeded."},
                                           FailedEndingCase{"disk full at a buffer write", PeerMode::Windowed,
                                                            70, false, false, 4096, "Disk write error"},
                                           FailedEndingCase{"disk full at the final write",
                                                            PeerMode::Checksum, 65, false, false, 64 * 128,
                                                            "Disk write error end of receive."}));

// The user's cancel ends every wait of the receive within a pause, not when the wait
// runs out: the first CAN pair follows the key at once. Ctrl-C cancels as Ctrl-X does.
struct CancelKeyCase {
    const char* what;
    friend void PrintTo(const CancelKeyCase& c, std::ostream* os) { *os << c.what; }
    enum class Wait { WindowedOffer, CrcOffer, Packet, AfterFirstEot } wait;
    char key;
};

class CancelKeyTest : public ReceiverBench, public ::testing::WithParamInterface<CancelKeyCase> {};

TEST_P(CancelKeyTest, EndsTheWaitAtOnceWithTheCancelPairs) {
    using Wait = CancelKeyCase::Wait;
    const CancelKeyCase& c = GetParam();
    const auto file = PatternFile(3);
    ScriptedSender peer(bench, c.wait == Wait::CrcOffer ? PeerMode::Crc : PeerMode::Windowed, file);
    if (c.wait == Wait::WindowedOffer || c.wait == Wait::CrcOffer) {
        peer.answersW = false;
        peer.answersC = false;
    }
    if (c.wait == Wait::Packet) {
        peer.mangle = [](int32_t block, int, std::vector<uint8_t>& line) {
            if (block > 1) line.clear();
        };
    }
    if (c.wait == Wait::AfterFirstEot) {
        peer.mangleEot = [](int n, std::vector<uint8_t>& line) {
            if (n > 0) line.clear();
        };
    }
    // Well inside each wait: an offer's 12 s, a packet's or the EOT's 15 s.
    const uint64_t keyAt = 5000;
    bench.PressKeyAt(keyAt, c.key);
    EXPECT_EQ(bench.Run([&] {
        receiver_test::TakeCom1();
        platform::SetHeapLimit(0);
        CheckBreak = false;  // as start-up leaves it: Ctrl-C is a key
        Transfer.Given.CrcFirst = c.wait == Wait::CrcOffer;
        ReceiveFile(path);
    }),
              -1);
    ExpectFailedReceive(*this);
    EXPECT_EQ(Transfer.LastKey, Ctl::CtrlX);
    const auto& line = bench.Com(1);
    size_t i = 0;
    while (i < line.sent.size() && line.sentAtMs[i] < keyAt) ++i;
    ASSERT_LT(i + 1, line.sent.size());
    EXPECT_EQ(line.sent[i], Ctl::CAN);
    EXPECT_EQ(line.sent[i + 1], Ctl::CAN);
    EXPECT_LE(line.sentAtMs[i] - keyAt, 100u);
}

constexpr char kCtrlC = 3;
const char kCtrlX = static_cast<char>(Ctl::CtrlX);

INSTANTIATE_TEST_SUITE_P(
    Receiver, CancelKeyTest,
    ::testing::Values(CancelKeyCase{"windowed offer", CancelKeyCase::Wait::WindowedOffer, kCtrlX},
                      CancelKeyCase{"windowed offer, Ctrl-C", CancelKeyCase::Wait::WindowedOffer, kCtrlC},
                      CancelKeyCase{"CRC offer", CancelKeyCase::Wait::CrcOffer, kCtrlX},
                      CancelKeyCase{"wait for a packet", CancelKeyCase::Wait::Packet, kCtrlX},
                      CancelKeyCase{"wait for a packet, Ctrl-C", CancelKeyCase::Wait::Packet, kCtrlC},
                      CancelKeyCase{"quiet after the first EOT", CancelKeyCase::Wait::AfterFirstEot,
                                    kCtrlX}));

struct CancelCase {
    const char* what;
    friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.what; }
    std::vector<uint8_t> after;  // what the sender sends after block 1
    bool answerW;                // the sender answers 'W' with the bytes at once instead
};

class LineCancelTest : public ReceiverBench, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(LineCancelTest, EndsWithCancelReceivedAndNoFile) {
    const CancelCase& c = GetParam();
    std::vector<uint8_t> stream;
    if (!c.answerW) {
        Append(stream, MakePacket(PeerMode::Windowed, 1, PatternFile(1)));
    }
    Append(stream, c.after);
    ScriptedStream peer(bench, 'W', stream);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(RecvFields::LastError), "Cancel received.") << c.what;
    // Nothing follows the ACK of block 1: a cancel from the line is not answered.
    const std::vector<uint8_t> expected =
        c.answerW ? std::vector<uint8_t>{} : std::vector<uint8_t>{Ctl::ACK, 1};
    EXPECT_EQ(peer.received, expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Receiver, LineCancelTest,
                         ::testing::Values(CancelCase{"CAN CAN", {Ctl::CAN, Ctl::CAN}, false},
                                           CancelCase{"CAN and quiet", {Ctl::CAN}, false},
                                           CancelCase{"CAN answering W", {Ctl::CAN}, true}));

// Carrier lost: during the start-up it reads as a cancel; later it ends the receive
// with nothing more sent. Either way the file is gone.
class LostCarrierTest : public ReceiverBench, public ::testing::WithParamInterface<bool> {};

TEST_P(LostCarrierTest, EndsTheReceiveAndRemovesTheFile) {
    const bool duringStart = GetParam();
    const auto file = PatternFile(4);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    auto& line = bench.Com(1);
    auto chained = line.onTransmit;
    line.onTransmit = [&](uint8_t b) {
        chained(b);
        if (duringStart || (b == 1 && !peer.replies.empty())) line.carrier = false;
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(RecvFields::LastError) == "Cancel received.", duringStart);
    EXPECT_EQ(peer.cansSeen, 0);
    line.onTransmit = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Receiver, LostCarrierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DuringStart" : "AfterBlockOne"; });

// ---------------------------------------------------------------- bad input

// Random line noise, mixed with pieces of real packets and control characters, and
// good streams cut off at random: the receive never crashes, and its outcome is
// consistent with the disk: success only with the EOT exchange and every accepted block
// on disk, and no file at all after a failure.
// A line that brings nothing but bytes that start no packet (a wrong peer, a modem
// chattering) ends the receive at the error limit, long before the chatter stops.
TEST_F(ReceiveTest, EndlessChatterEndsAtTheErrorLimit) {
    std::vector<uint8_t> chatter(600000);  // ten minutes at a byte a millisecond
    for (size_t i = 0; i < chatter.size(); ++i) chatter[i] = static_cast<uint8_t>('A' + i % 26);
    ScriptedStream peer(bench, 'W', chatter);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(FieldTrimmed(RecvFields::Status), "Maximum errors exceeded.");
    EXPECT_LT(bench.NowMs(), 120000u);
}

class BadInputTest : public ReceiverBench, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BadInputTest, NoiseAndTruncatedStreamsNeverLeaveAFileReportedAsSuccess) {
    const PeerMode modes[] = {PeerMode::Windowed, PeerMode::Crc, PeerMode::Checksum};
    const uint8_t starts[] = {'W', 'C', Ctl::NAK};
    {
        const uint32_t seed = GetParam();
        std::mt19937 rng(seed);
        const int m = static_cast<int>(seed % 3);
        const auto file = PatternFile(1 + rng() % 5, static_cast<uint8_t>(seed));
        const bool truncated = seed % 2 == 0;
        std::vector<uint8_t> stream;
        if (truncated) {
            // A good stream of packets, cut somewhere before its end; no EOT.
            for (size_t b = 1; b <= file.size() / kBlock; ++b) {
                Append(stream, MakePacket(modes[m], static_cast<uint8_t>(b),
                                          std::vector<uint8_t>(file.begin() + (b - 1) * kBlock,
                                                               file.begin() + b * kBlock)));
            }
            stream.resize(rng() % stream.size());
        } else {
            const uint8_t controls[] = {Ctl::SOH, Ctl::EOT, Ctl::CAN, Ctl::SYN, Ctl::DLE};
            const size_t length = 200 + rng() % 3000;
            while (stream.size() < length) {
                switch (rng() % 4) {
                    case 0: {
                        auto piece =
                            MakePacket(modes[rng() % 3], static_cast<uint8_t>(rng() % 4), PatternFile(1));
                        piece.resize(rng() % piece.size());
                        Append(stream, piece);
                        break;
                    }
                    case 1:
                        stream.push_back(controls[rng() % 5]);
                        break;
                    default:
                        for (int i = 0; i < 20; ++i) stream.push_back(static_cast<uint8_t>(rng()));
                }
            }
        }
        ScriptedStream peer(bench, starts[m], stream);
        EXPECT_EQ(Receive(), -1);

        EXPECT_GE(Receiving.BufSlot, 1);
        EXPECT_LE(Receiving.BufSlot, 64);
        if (truncated) {
            ExpectFailedReceive(*this);
        } else if (Transfer.TransferFailed) {
            EXPECT_FALSE(FileExists());
        } else {
            EXPECT_TRUE(Receiving.ReceiveDone);
            ASSERT_TRUE(FileExists());
            EXPECT_EQ(FileBytes().size(), static_cast<size_t>(Receiving.BlocksReceived) * kBlock);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, BadInputTest, ::testing::Range(1u, 25u));

}  // namespace
}  // namespace receiver_test
