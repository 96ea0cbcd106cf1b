// The receiver's part in getting a transfer going again after one fault on the line:
// a byte lost inside a packet, a packet's marker or an EOT damaged, an EOT eaten behind
// a stale copy, a NAK that never arrived. Each case is a whole receive against a sender
// that keeps the protocol's rules and has no timeout of its own (ScriptedSender: in
// windowed mode it goes back to the block a NAK names; in the plain modes it sends one
// packet per reply, as sx does), so the time from the fault to the next ACK is what the
// receiver makes of it. Virtual time, one byte a millisecond on the line.
//
// KESTREL_STALL_TABLE=1 prints the cases as a table (case, seconds from the fault to
// the next progress, outcome).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "display/status.h"
#include "protocol/packet.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace receiver_test {
namespace {

constexpr int32_t kPackets = 12;

struct StallCase {
    const char* what;
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.what; }
    PeerMode mode;
    size_t packetData;  // 1024: 1K packets
    // The packet whose first copy carries the fault (0: the first EOT), or, with
    // lostReply, the reply that never reaches the sender.
    int32_t faultPacket;
    std::function<void(ScriptedSender&)> arm;
    uint64_t limitMs;  // from the fault to the next ACK
    bool lostReply = false;
};

std::vector<uint8_t> LoseByte(std::vector<uint8_t> line) {
    line.erase(line.begin() + static_cast<std::ptrdiff_t>(line.size() / 2));
    return line;
}

// Damages the first copy of packet n.
std::function<void(ScriptedSender&)> OnPacket(int32_t n, std::function<void(std::vector<uint8_t>&)> damage) {
    return [n, damage](ScriptedSender& peer) {
        peer.mangle = [n, damage](int32_t block, int attempt, std::vector<uint8_t>& line) {
            if (block == n && attempt == 0) damage(line);
        };
    };
}

// The first EOT goes out as these bytes instead.
std::function<void(ScriptedSender&)> FirstEotAs(std::function<std::vector<uint8_t>(ScriptedSender&)> bytes) {
    return [bytes](ScriptedSender& peer) {
        peer.mangleEot = [&peer, bytes](int n, std::vector<uint8_t>& line) {
            if (n == 0) line = bytes(peer);
        };
    };
}

// A stale copy of the last packet, still queued when the sender wrote its EOT.
std::vector<uint8_t> StaleCopyThen(ScriptedSender& peer, std::vector<uint8_t> eots) {
    std::vector<uint8_t> line = MakePacket(PeerMode::Windowed, kPackets, peer.Block(kPackets));
    Append(line, eots);
    return line;
}

class StallTest : public ReceiverBench, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, RecoversFromOneFaultWithinItsLimit) {
    const StallCase& c = GetParam();
    const auto file = PatternFile(kPackets * c.packetData / kBlock);
    ScriptedSender peer(bench, c.mode, file);
    peer.packetData = c.packetData;
    c.arm(peer);
    bareScreen = true;
    uint64_t faultMs = 0;
    if (c.lostReply) {
        // The first NAK is lost: the packet before it was damaged.
        peer.loseReply = [&](int n, uint8_t code) {
            if (code != Ctl::NAK || faultMs != 0) return false;
            faultMs = peer.replies[static_cast<size_t>(n)].atMs;
            return true;
        };
    }
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(peer.done);

    if (!c.lostReply) {
        for (const auto& s : peer.sent) {
            if (s.block == c.faultPacket && s.attempt == 0) {
                faultMs = s.endMs;
                break;
            }
        }
    }
    ASSERT_NE(faultMs, 0u);
    uint64_t progressMs = 0;
    for (const auto& r : peer.replies) {
        if (r.code == Ctl::ACK && r.atMs > faultMs) {
            progressMs = r.atMs;
            break;
        }
    }
    ASSERT_NE(progressMs, 0u);
    const uint64_t stall = progressMs - faultMs;
    EXPECT_LE(stall, c.limitMs) << c.what;
    if (std::getenv("KESTREL_STALL_TABLE") != nullptr) {
        std::printf("| %s | %.2f | complete, errors shown %s |\n", c.what, static_cast<double>(stall) / 1000,
                    FieldTrimmed(RecvFields::Errors, 3).c_str());
    }
}

// One second of quiet, then four packet times (a 128-byte packet takes 135 ms on this
// line, a 1K packet a second; the 1K case allows two).
constexpr uint64_t kAboutASecond = 1000 + 4 * 150;

INSTANTIATE_TEST_SUITE_P(
    Receiver, StallTest,
    ::testing::Values(
        StallCase{"windowed: a byte lost in the last packet", PeerMode::Windowed, kBlock, kPackets,
                  OnPacket(kPackets, [](auto& line) { line = LoseByte(line); }), kAboutASecond},
        StallCase{"windowed: a byte lost in a middle packet", PeerMode::Windowed, kBlock, 6,
                  OnPacket(6, [](auto& line) { line = LoseByte(line); }), kAboutASecond},
        StallCase{"windowed: the last packet's SYN damaged", PeerMode::Windowed, kBlock, kPackets,
                  OnPacket(kPackets, [](auto& line) { line[0] = 0x17; }), kAboutASecond},
        StallCase{"windowed: the last packet's SOH damaged", PeerMode::Windowed, kBlock, kPackets,
                  OnPacket(kPackets, [](auto& line) { line[1] = 0x41; }), kAboutASecond},
        StallCase{"windowed: a NAK lost, the window fills", PeerMode::Windowed, kBlock, 0,
                  OnPacket(6, [](auto& line) { line[line.size() - 1] ^= 0x01; }), kAboutASecond, true},
        StallCase{"windowed: the first EOT damaged (04 to 24)", PeerMode::Windowed, kBlock, 0,
                  FirstEotAs([](ScriptedSender&) { return std::vector<uint8_t>{0x24}; }), kAboutASecond},
        StallCase{"windowed: the EOT behind a stale copy of the last packet", PeerMode::Windowed, kBlock, 0,
                  FirstEotAs([](ScriptedSender& p) { return StaleCopyThen(p, {Ctl::EOT}); }), kAboutASecond},
        StallCase{"windowed: two EOTs behind a stale copy", PeerMode::Windowed, kBlock, 0,
                  FirstEotAs([](ScriptedSender& p) {
                      return StaleCopyThen(p, {Ctl::EOT, Ctl::EOT});
                  }),
                  kAboutASecond},
        StallCase{"CRC: a byte lost in the last packet", PeerMode::Crc, kBlock, kPackets,
                  OnPacket(kPackets, [](auto& line) { line = LoseByte(line); }), kAboutASecond},
        StallCase{"CRC: a byte lost in a middle packet", PeerMode::Crc, kBlock, 6,
                  OnPacket(6, [](auto& line) { line = LoseByte(line); }), kAboutASecond},
        StallCase{"CRC: a packet's SOH damaged", PeerMode::Crc, kBlock, 6,
                  OnPacket(6, [](auto& line) { line[0] = 0x41; }), kAboutASecond},
        // The whole packet came, its check is wrong: the sender waits for the reply.
        StallCase{"CRC: a byte of a packet damaged", PeerMode::Crc, kBlock, 6,
                  OnPacket(6, [](auto& line) { line[60] ^= 0x01; }), 400},
        StallCase{"1K: a byte of a 1K packet damaged", PeerMode::Crc, 1024, 6,
                  OnPacket(6, [](auto& line) { line[600] ^= 0x01; }), 1300},
        StallCase{"1K: a byte lost in a 1K packet", PeerMode::Crc, 1024, 6,
                  OnPacket(6, [](auto& line) { line = LoseByte(line); }), 1000 + 2 * 1100}));

// A go-back is one round: while the packets sent before the sender heard the NAK are
// still arriving, their damage costs no further errors. A block damaged on nine copies
// in a row, each with the two packets behind it damaged too, still gets through, as it
// would with a plain XMODEM receiver, which sees only the nine.
using GoBackTest = ReceiverBench;

// The NAK of a round is spent once the sender has gone back to the block it names: a
// packet that goes by unseen later, and the out-of-sequence packets behind it, are
// answered at once, not passed over in silence with what was left of the old NAK's
// passes until the sender's window is full and the line falls quiet.
TEST_F(GoBackTest, AnOldNakLeavesNoPassesForLaterPackets) {
    const auto file = PatternFile(8);
    auto block = [&](int n) {
        return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
    };
    PacketFaults bad;
    bad.badCheck = true;
    std::vector<uint8_t> stream = MakePacket(PeerMode::Windowed, 1, block(1));
    Append(stream, MakePacket(PeerMode::Windowed, 2, block(2), bad));
    for (int n : {3, 4, 2, 3, 4, 5})
        Append(stream, MakePacket(PeerMode::Windowed, static_cast<uint8_t>(n), block(n)));
    auto unseen = MakePacket(PeerMode::Windowed, 6, block(6));
    unseen[0] = 0x17;
    Append(stream, unseen);
    for (int n : {7, 8}) Append(stream, MakePacket(PeerMode::Windowed, static_cast<uint8_t>(n), block(n)));
    ScriptedStream peer(bench, 'W', stream);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    const std::vector<uint8_t> expected = {Ctl::ACK, 1, Ctl::NAK, 2, Ctl::ACK, 2, Ctl::ACK, 3,
                                           Ctl::ACK, 0, Ctl::ACK, 1, Ctl::NAK, 2};
    ASSERT_GE(peer.received.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(peer.received.begin(), peer.received.begin() + expected.size()), expected);
}

TEST_F(GoBackTest, DamageInFlightBehindANakIsNoFurtherError) {
    const auto file = PatternFile(kPackets);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        PacketFaults f;
        if (block == 5 && attempt < 9) f.badCheck = true;
        if ((block == 6 || block == 7) && attempt < 9) f.badComplement = true;
        if (block == 8 && attempt < 9) line[0] = 0x17;  // its SYN: the packet goes by unseen
        if (f.badCheck || f.badComplement)
            line = MakePacket(PeerMode::Windowed, static_cast<uint8_t>(block), peer.Block(block), f);
    };
    FieldLog errors(*this, bench.Com(1), RecvFields::Errors, 3);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(errors.Saw("  9"));
    EXPECT_FALSE(errors.Saw(" 10"));
}

// Windowed: an EOT that noise put ahead of a packet is no first EOT. Its plain NAK would
// reach a sender still sending packets, which would read the next reply's NAK (or the
// XON before it) as that NAK's sequence byte, take it for a block further on and end
// the file short.
TEST_F(GoBackTest, AnEotRightAheadOfAPacketGetsNoPlainNak) {
    const auto file = PatternFile(3);
    auto block = [&](int n) {
        return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
    };
    std::vector<uint8_t> stream = MakePacket(PeerMode::Windowed, 1, block(1));
    Append(stream, MakePacket(PeerMode::Windowed, 2, block(2)));
    stream.push_back(Ctl::EOT);
    Append(stream, MakePacket(PeerMode::Windowed, 3, block(3)));
    stream.push_back(Ctl::EOT);
    ScriptedStream peer(bench, 'W', stream);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    // Three ACKs with their sequence bytes, then the answers to the real EOT.
    const std::vector<uint8_t> expected = {Ctl::ACK, 1, Ctl::ACK, 2, Ctl::ACK, 3, Ctl::NAK, Ctl::ACK};
    EXPECT_EQ(peer.received, expected);
}

// A sender that stops for good in the middle of a packet: the receive ends as a clean
// failure, no file, after about as long as it always gave a sender that has gone.
class SenderGoneTest : public ReceiverBench, public ::testing::WithParamInterface<PeerMode> {};

TEST_P(SenderGoneTest, StopInTheMiddleOfAPacketFailsCleanly) {
    const PeerMode mode = GetParam();
    const auto file = PatternFile(2);
    std::vector<uint8_t> stream =
        MakePacket(mode, 1, std::vector<uint8_t>(file.begin(), file.begin() + kBlock));
    auto second = MakePacket(mode, 2, std::vector<uint8_t>(file.begin() + kBlock, file.end()));
    second.resize(70);
    Append(stream, second);
    ScriptedStream peer(bench, mode == PeerMode::Windowed ? 'W' : 'C', stream);
    bareScreen = true;
    const uint64_t started = bench.NowMs();
    EXPECT_EQ(Receive(), -1);

    ExpectFailedReceive(*this);
    EXPECT_EQ(FieldTrimmed(RecvFields::Status), "Maximum errors exceeded.");
    const uint64_t took = bench.NowMs() - started;
    if (std::getenv("KESTREL_STALL_TABLE") != nullptr) {
        std::printf("| %s: the sender stops inside packet 2 | %.1f to the failure | failed, no file |\n",
                    mode == PeerMode::Windowed ? "windowed" : "CRC", static_cast<double>(took) / 1000);
    }
    EXPECT_GT(took, 100u * 1000);
    EXPECT_LT(took, 200u * 1000);
}

INSTANTIATE_TEST_SUITE_P(Receiver, SenderGoneTest, ::testing::Values(PeerMode::Windowed, PeerMode::Crc));

// A sender that pauses ten seconds before every packet (a slow disk) is waited for:
// the file arrives with no error and no NAK.
class SlowSenderTest : public ReceiverBench, public ::testing::WithParamInterface<PeerMode> {};

TEST_P(SlowSenderTest, TenSecondPausesBetweenPacketsCostNoError) {
    const auto file = PatternFile(6);
    ScriptedSender peer(bench, GetParam(), file);
    peer.pauseBefore = [](int32_t, int) { return uint64_t{10000}; };
    FieldLog errors(*this, bench.Com(1), RecvFields::Errors, 3);
    EXPECT_EQ(Receive(), -1);

    ExpectCompleteReceive(*this, file);
    EXPECT_FALSE(errors.Saw("  1"));
    EXPECT_GT(bench.NowMs(), 60u * 1000);
}

INSTANTIATE_TEST_SUITE_P(Receiver, SlowSenderTest, ::testing::Values(PeerMode::Windowed, PeerMode::Crc));

}  // namespace
}  // namespace receiver_test
