// The plain modes (XMODEM-CRC, checksum, 1K) after one fault on the line, the four that
// used to stall a transfer for seconds: a reply damaged into another byte, a reply lost,
// the answer to the last EOT damaged, and a byte lost inside a packet. Each case is a
// whole transfer on the bench (virtual time) against a scripted far end that has no
// timeout of its own, so the time from the fault to the next progress is what kestrel
// makes of it. The far end keeps the rules every XMODEM program keeps: a repeat of the
// last block it holds is acknowledged and dropped, the first EOT is answered NAK (or ACK)
// and the second ACK.
//
// The times before the rules that these cases hold (kestrel at cfd44fe) and after, from
// the fault to the next progress:
//   a damaged ACK, the sender alone                      24.0 s (its ack timeout), 0.10 s
//   a damaged NAK, the sender alone                      24.0 s, 0.10 s
//   a lost ACK, the receiver alone                       15.4 s (its wait for a packet), 1.13 s
//   the answer to the last EOT damaged, the receiver     never (it had gone), 0.00 s
//   the same, the sender to its end                      46.1 s, and it failed, 3.07 s
//   a byte lost in a middle packet, the receiver         1.0 s (its in-packet wait), 0.25 s
//   a packet's SOH damaged, the receiver                 1.0 s, 0.25 s
// Each run prints its time ("xmodem recovery: ...").
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/status.h"
#include "display/windows.h"
#include "platform/machine.h"
#include "protocol/packet.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_receiver.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace {

void Report(const std::string& what, uint64_t ms) {
    std::printf("xmodem recovery: %-58s %6.2f s\n", what.c_str(), static_cast<double>(ms) / 1000);
}

// The sender's side: kestrel sends 12 blocks to a scripted receiver.
namespace send_side {

using sender_test::Action;
using sender_test::Padded;
using sender_test::Pattern;
using sender_test::PeerMode;
using sender_test::ScriptedReceiver;
using sender_test::SeenPacket;
using sender_test::TakePort;
using sender_test::TempFile;

constexpr int32_t kBlocks = 12;

struct SendRun {
    bool failed = false;
    uint64_t faultMs = 0;     // when the fault reached the sender
    uint64_t progressMs = 0;  // when the block after the fault was accepted
    uint64_t endMs = 0;       // when the send returned
    std::vector<uint8_t> file;
    std::string lastError;
};

// The reply to the first copy of block 6 is `reply` (the block kept when keep), every
// other packet is answered as usual; progress is block 7 accepted.
// With eotFault n, the fault is the answer to EOT n (from 0) instead.
SendRun SendWithReplyFault(PeerMode mode, bool keep, std::vector<uint8_t> reply,
                           std::vector<ScriptedReceiver::EotAnswer> eots = {{Ctl::NAK, 1}},
                           int eotFault = -1) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, mode);
    peer.eotScript = std::move(eots);
    SendRun run;
    peer.decide = [&](size_t, int32_t wanted, const SeenPacket& p) -> std::optional<Action> {
        if (wanted == 6 && p.good && p.number == 6 && run.faultMs == 0) {
            run.faultMs = bench.NowMs() + peer.replyDelayMs;
            return Action{keep, reply};
        }
        if (wanted == 7 && p.good && p.number == 7 && run.progressMs == 0) run.progressMs = bench.NowMs();
        return std::nullopt;
    };
    const std::vector<uint8_t> bytes = Pattern(kBlocks * 128 - 50, 5);
    TempFile file(bytes);
    const uint8_t start = mode == PeerMode::Checksum ? Ctl::NAK : Ctl::StartCrc;
    const int rc = bench.Run([&] {
        TakePort();
        platform::SetHeapLimit(WindMinHeap - 1);
        bench.Com(1).FeedAt(bench.NowMs() + 1000, {start});
        SendFile(file.Path());
    });
    EXPECT_EQ(rc, -1);
    run.failed = Transfer.TransferFailed;
    run.endMs = bench.NowMs();
    if (eotFault >= 0 && static_cast<size_t>(eotFault) < peer.eotAtMs.size()) {
        run.faultMs = peer.eotAtMs[static_cast<size_t>(eotFault)] +
                      peer.eotScript[static_cast<size_t>(eotFault)].delayMs;
    }
    run.file = peer.file;
    // The window could not open: the fields stand on the bare screen.
    for (int r = 1; r <= 25; ++r) {
        const std::string row = bench.Row(r);
        if (row.find("Last Error - ") != std::string::npos)
            run.lastError = row.substr(row.find(" - ") + 3, 24);
    }
    EXPECT_EQ(peer.file, Padded(bytes));
    return run;
}

}  // namespace send_side

// The receiver's side: kestrel receives 12 blocks from a scripted sender.
namespace receive_side {

using receiver_test::ExpectCompleteReceive;
using receiver_test::kBlock;
using receiver_test::PatternFile;
using receiver_test::PeerMode;
using receiver_test::ReceiverBench;
using receiver_test::ScriptedSender;

constexpr int32_t kPackets = 12;

using XmodemRecovery = ReceiverBench;

}  // namespace receive_side

// 1. A reply damaged on the way into a byte that is no reply: the receiver said ACK (or
// NAK) and now waits for a packet, the sender has the byte in hand at once.
TEST(XmodemRecoverySend, ADamagedReplyCostsAPacketNotATimeout) {
    using namespace send_side;
    struct Case {
        const char* name;
        PeerMode mode;
        bool keep;
        uint8_t reply;
    };
    const std::vector<Case> cases = {
        {"CRC: the ACK of block 6 damaged (06 -> 86)", PeerMode::Crc, true, 0x86},
        {"CRC: the NAK of block 6 damaged (15 -> 95)", PeerMode::Crc, false, 0x95},
        {"checksum: the ACK of block 6 damaged (06 -> 26)", PeerMode::Checksum, true, 0x26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SendRun run = SendWithReplyFault(c.mode, c.keep, {c.reply});
        EXPECT_FALSE(run.failed);
        ASSERT_NE(run.progressMs, 0u);
        // A short quiet, then the packet again and the next one.
        EXPECT_LT(run.progressMs - run.faultMs, 500u);
        Report(std::string("sender, ") + c.name, run.progressMs - run.faultMs);
    }
}

// 3. The answer to the last EOT damaged, the sender's side: the receiver has the whole
// file and has gone (it acknowledged), so the EOT sent again meets silence.
TEST(XmodemRecoverySend, TheLastEotAnswerDamagedEndsSoon) {
    using namespace send_side;
    struct Case {
        const char* name;
        std::vector<ScriptedReceiver::EotAnswer> eots;
        int fault;  // the EOT whose answer is damaged
    };
    const std::vector<ScriptedReceiver::EotAnswer> silent(20, {-1, 0});
    auto then = [&](std::vector<ScriptedReceiver::EotAnswer> first) {
        first.insert(first.end(), silent.begin(), silent.end());
        return first;
    };
    const std::vector<Case> cases = {
        {"NAK, then the ACK of the second EOT damaged (06 -> 86)", then({{Ctl::NAK, 1}, {0x86, 1}}), 1},
        {"the ACK of the first EOT damaged (06 -> 86), as rx answers", then({{0x86, 1}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SendRun run = SendWithReplyFault(PeerMode::Crc, true, {Ctl::ACK}, c.eots, c.fault);
        Report(std::string("sender, ") + c.name + ", to its end", run.endMs - run.faultMs);
        // Every block was acknowledged: the send is no failure, and says what it could
        // not confirm.
        EXPECT_FALSE(run.failed);
        EXPECT_EQ(run.lastError, "End of file unconfirmed.");
        EXPECT_LT(run.endMs - run.faultMs, 4000u);
    }
}

namespace receive_side {

// 2. A reply lost on the way: the sender (no timeout of its own) waits for it, the
// receiver waits for a packet.
TEST_F(XmodemRecovery, ALostAckIsAskedForAgain) {
    const auto file = PatternFile(kPackets);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    uint64_t faultMs = 0;
    peer.loseReply = [&](int n, uint8_t code) {
        if (code != Ctl::ACK || n != 5 || faultMs != 0) return false;
        faultMs = peer.replies[static_cast<size_t>(n)].atMs;
        return true;
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(peer.done);
    ASSERT_NE(faultMs, 0u);
    uint64_t progressMs = 0;
    for (const auto& r : peer.replies) {
        if (r.code == Ctl::ACK && r.atMs > faultMs) {
            progressMs = r.atMs;
            break;
        }
    }
    ASSERT_NE(progressMs, 0u);
    // A quiet second, the NAK, block 6 again and its ACK.
    EXPECT_LT(progressMs - faultMs, 1500u);
    Report("receiver, CRC: the ACK of block 6 lost", progressMs - faultMs);
}

// A NAK lost, then later an ACK lost: the sender's answer to the NAK asked again is the
// block it had been refused, which shows no slow sender; the ACK lost later is asked for
// again as quickly.
TEST_F(XmodemRecovery, ALostNakLeavesTheQuickAskForALaterLostAck) {
    const auto file = PatternFile(kPackets);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block == 4 && attempt == 0) line[60] ^= 0x01;
    };
    bool nakLost = false;
    uint64_t ackLostMs = 0;
    peer.loseReply = [&](int n, uint8_t code) {
        if (code == Ctl::NAK && !nakLost) return nakLost = true;
        if (code == Ctl::ACK && nakLost && ackLostMs == 0 && peer.replies.size() > 8) {
            ackLostMs = peer.replies[static_cast<size_t>(n)].atMs;
            return true;
        }
        return false;
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    ASSERT_NE(ackLostMs, 0u);
    uint64_t progressMs = 0;
    for (const auto& r : peer.replies) {
        if (r.code == Ctl::ACK && r.atMs > ackLostMs && progressMs == 0) progressMs = r.atMs;
    }
    ASSERT_NE(progressMs, 0u);
    EXPECT_LT(progressMs - ackLostMs, 1500u);
}

// 3. The answer to the last EOT damaged, the receiver's side: the sender reads it as no
// answer and sends its EOT again at once. The receiver answers it.
TEST_F(XmodemRecovery, ARepeatedLastEotIsAnswered) {
    const auto file = PatternFile(kPackets);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    uint64_t faultMs = 0;
    peer.loseReply = [&](int n, uint8_t code) {
        // The ACK that ends the file: the one after the NAK of the first EOT.
        if (code != Ctl::ACK || peer.eotsSent != 2 || faultMs != 0) return false;
        faultMs = peer.replies[static_cast<size_t>(n)].atMs;
        peer.Inject({Ctl::EOT});
        return true;
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    ASSERT_NE(faultMs, 0u);
    uint64_t answerMs = 0;
    for (const auto& r : peer.replies) {
        if (r.code == Ctl::ACK && r.atMs > faultMs) answerMs = r.atMs;
    }
    ASSERT_NE(answerMs, 0u) << "the EOT sent again was not answered";
    EXPECT_LT(answerMs - faultMs, 100u);
    Report("receiver, CRC: the ACK of the last EOT damaged, the EOT again", answerMs - faultMs);
}

// 4. A byte lost inside a packet, or its marker damaged: the rest of the packet comes,
// the sender waits for the reply. The time is to the receiver's NAK.
class XmodemPacketGap : public ReceiverBench,
                        public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(XmodemPacketGap, ALostByteInAPacketCostsAFractionOfASecond) {
    const auto [name, kind] = GetParam();
    const auto file = PatternFile(kPackets);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    peer.mangle = [kind = kind](int32_t block, int attempt, std::vector<uint8_t>& line) {
        if (block != 6 || attempt != 0) return;
        if (kind == 0) line.erase(line.begin() + static_cast<std::ptrdiff_t>(line.size() / 2));
        if (kind == 1) line[0] = 0x41;
    };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    uint64_t faultMs = 0;
    for (const auto& s : peer.sent) {
        if (s.block == 6 && s.attempt == 0) faultMs = s.endMs;
    }
    uint64_t progressMs = 0;
    for (const auto& r : peer.replies) {
        if (r.atMs > faultMs && progressMs == 0) progressMs = r.atMs;
    }
    ASSERT_NE(progressMs, 0u);
    // A quarter of a second on this line (a byte a millisecond, replies at once).
    EXPECT_LT(progressMs - faultMs, 500u);
    Report(std::string("receiver, ") + name, progressMs - faultMs);
}

INSTANTIATE_TEST_SUITE_P(Receiver, XmodemPacketGap,
                         ::testing::Values(std::pair<const char*, int>{"CRC: a byte lost in block 6", 0},
                                           std::pair<const char*, int>{
                                               "CRC: the SOH of block 6 damaged (01 -> 41)", 1}));

// The price of asking again after a quiet second: a sender that pauses before every
// packet (a slow disk) is asked once, sends the block it had the reply for, and is not
// asked again; the copy our NAK brings is dropped without an answer. Printed: the pause,
// the whole receive, what it would take if nobody asked, and the NAKs.
class XmodemSlowSender : public ReceiverBench, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(XmodemSlowSender, IsAskedOnceAndKeepsInStep) {
    const uint64_t pauseMs = GetParam();
    const auto file = PatternFile(kPackets);
    ScriptedSender peer(bench, PeerMode::Crc, file);
    peer.pauseBefore = [&](int32_t, int) { return pauseMs; };
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    EXPECT_TRUE(peer.done);
    EXPECT_EQ(FieldTrimmed(RecvFields::Errors, 3), "");
    // The NAKs before the file's end (the first EOT's is the rule).
    int naks = 0;
    const uint64_t lastPacketMs = peer.sent[peer.sent.size() - 3].endMs;
    for (const auto& r : peer.replies) naks += r.code == Ctl::NAK && r.atMs < lastPacketMs;
    EXPECT_LE(naks, 1);
    // Every packet once, and at most one copy more; then the two EOTs.
    EXPECT_LE(peer.sent.size(), static_cast<size_t>(kPackets) + 1 + 2);
    const uint64_t took = bench.NowMs() - (peer.sent.front().endMs - 135 - pauseMs);
    std::printf(
        "xmodem recovery: slow sender, %5.1f s before each packet: %6.1f s (%6.1f s unasked), %d NAK\n",
        static_cast<double>(pauseMs) / 1000, static_cast<double>(took) / 1000,
        static_cast<double>(kPackets * (pauseMs + 135)) / 1000, naks);
}

INSTANTIATE_TEST_SUITE_P(Receiver, XmodemSlowSender, ::testing::Values(500, 1200, 2000, 5000, 10000));

}  // namespace receive_side

}  // namespace
