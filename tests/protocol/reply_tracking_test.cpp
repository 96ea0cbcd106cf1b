// The window arithmetic on its own: counters and one reply in, counters and what the
// reply did out.
#include "protocol/reply_tracking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace {

struct Counters {
    int32_t sent, acked, sure;
};

struct Case {
    const char* name;
    Counters before;
    uint8_t reply;  // ACK or NAK
    uint8_t seq;
    Counters after;
    ReplyEffect effect;
    int32_t block;
    bool claim;
};

constexpr ReplyEffect Acked = ReplyEffect::Acked;
constexpr ReplyEffect AsksFor = ReplyEffect::AsksFor;
constexpr ReplyEffect Dropped = ReplyEffect::Dropped;
constexpr ReplyEffect Invalid = ReplyEffect::Invalid;

const std::vector<Case> kWindowed = {
    // The next block, and all four outstanding at once (a claim: three ACKs may be lost,
    // or one sequence byte damaged).
    {"ACK of the next block", {12, 8, 8}, Ctl::ACK, 1, {12, 9, 9}, Acked, 9, false},
    {"ACK naming LastAcked + 4", {12, 8, 8}, Ctl::ACK, 0, {12, 12, 8}, Acked, 12, true},
    {"ACK beyond LastSent", {10, 8, 8}, Ctl::ACK, 3, {10, 8, 8}, Dropped, 11, false},
    // A claim confirmed by the reply after it, or contradicted and read from SureAcked.
    {"claim confirmed", {12, 10, 8}, Ctl::ACK, 3, {12, 11, 11}, Acked, 11, false},
    {"claim contradicted", {12, 10, 8}, Ctl::ACK, 1, {12, 9, 9}, Acked, 9, false},
    {"second claim beyond the first", {12, 9, 8}, Ctl::ACK, 3, {12, 11, 9}, Acked, 11, true},
    // NAKs go back; the blocks before the one asked for are held.
    {"NAK of the next block", {12, 8, 8}, Ctl::NAK, 1, {8, 8, 8}, AsksFor, 9, false},
    {"NAK two on", {12, 8, 8}, Ctl::NAK, 2, {9, 9, 8}, AsksFor, 10, true},
    {"NAK four on only goes back", {12, 8, 8}, Ctl::NAK, 0, {11, 8, 8}, AsksFor, 12, false},
    {"NAK for the block after all sent", {12, 11, 11}, Ctl::NAK, 1, {12, 12, 11}, AsksFor, 13, true},
    {"NAK beyond that", {9, 8, 8}, Ctl::NAK, 3, {9, 8, 8}, Invalid, 11, false},
    {"NAK confirming a claim", {12, 12, 11}, Ctl::NAK, 1, {12, 12, 12}, AsksFor, 13, false},
    {"NAK contradicting a claim", {12, 12, 8}, Ctl::NAK, 2, {9, 9, 9}, AsksFor, 10, false},
};

TEST(ReplyTracking, WindowedRepliesAsTabled) {
    for (const Case& c : kWindowed) {
        SCOPED_TRACE(c.name);
        ReplyCounters n{c.before.sent, c.before.acked, c.before.sure};
        const ReplyOutcome r = c.reply == Ctl::ACK ? WindowedAck(n, c.seq) : WindowedNak(n, c.seq);
        EXPECT_EQ(n.LastSent, c.after.sent);
        EXPECT_EQ(n.LastAcked, c.after.acked);
        EXPECT_EQ(n.SureAcked, c.after.sure);
        EXPECT_EQ(r.Effect, c.effect);
        EXPECT_EQ(r.Block, c.block);
        EXPECT_EQ(r.Claim, c.claim);
        EXPECT_EQ(r.CountsError(), c.effect == AsksFor);
    }
}

// From any counters that keep the invariant, every reply keeps it: SureAcked <= LastAcked
// <= LastSent, SureAcked never back, LastAcked back only onto SureAcked.
TEST(ReplyTracking, EveryWindowedReplyKeepsTheInvariant) {
    for (int32_t sure = 0; sure <= 4; ++sure) {
        for (int32_t acked = sure; acked <= sure + 4; ++acked) {
            for (int32_t sent = acked; sent <= acked + 4; ++sent) {
                for (uint8_t reply : {Ctl::ACK, Ctl::NAK}) {
                    for (uint8_t seq = 0; seq < 4; ++seq) {
                        ReplyCounters n{sent, acked, sure};
                        if (reply == Ctl::ACK) {
                            WindowedAck(n, seq);
                        } else {
                            WindowedNak(n, seq);
                        }
                        SCOPED_TRACE(std::to_string(sent) + "/" + std::to_string(acked) + "/" +
                                     std::to_string(sure) + " reply " + std::to_string(reply) + " " +
                                     std::to_string(seq));
                        EXPECT_LE(n.SureAcked, n.LastAcked);
                        EXPECT_LE(n.LastAcked, n.LastSent);
                        EXPECT_GE(n.SureAcked, sure);
                        EXPECT_LE(n.LastSent, sent);
                        EXPECT_TRUE(n.LastAcked >= acked || n.LastAcked == n.SureAcked);
                    }
                }
            }
        }
    }
}

TEST(ReplyTracking, PlainReplies) {
    ReplyCounters n{9, 8, 8};
    EXPECT_EQ(PlainAck(n, 1).Effect, Acked);
    EXPECT_EQ(n.LastAcked, 9);
    EXPECT_EQ(n.SureAcked, 9);
    // A duplicate ACK with nothing outstanding counts nothing.
    EXPECT_EQ(PlainAck(n, 1).Effect, ReplyEffect::None);
    EXPECT_EQ(n.LastAcked, 9);

    // 1K packets: two NAKs take the sender back to the last acknowledged packet, no further.
    ReplyCounters k{24, 16, 16};
    EXPECT_TRUE(PlainNak(k, 17, 9).CountsError());
    EXPECT_EQ(k.LastSent, 16);
    EXPECT_EQ(PlainNak(k, 9, 9).Block, 9);
    EXPECT_EQ(k.LastSent, 8);
    EXPECT_TRUE(PlainNak(k, 1, 9).CountsError());
    EXPECT_EQ(k.LastSent, 8);

    ReplyCounters start{3, 0, 0};
    EXPECT_EQ(StartAgain(start).Block, 1);
    EXPECT_EQ(start.LastSent, 0);
    ReplyCounters late{3, 1, 1};
    EXPECT_EQ(StartAgain(late).Effect, ReplyEffect::None);
    EXPECT_EQ(late.LastSent, 3);
}

}  // namespace

namespace {

// Asking again: the answers to the copies of SureAcked + 1, read from the sure count, and
// what the quiet after them settles.
TEST(ReplyTracking, ProbeAnswers) {
    struct ProbeCase {
        const char* name;
        Counters before;
        std::vector<uint8_t> naks;  // sequence bytes of the NAKs that answer the copies
        int acks;                   // ACKs of the block sent again, before the NAKs
        Counters after;
        bool held;  // the settling says everything sent is held
    };
    const std::vector<ProbeCase> cases = {
        // One block unknown, a receiver that holds it: NAK for the block after the file.
        {"last ACK lost", {12, 11, 11}, {1}, 0, {12, 12, 12}, false},
        // A claim in force is dropped first; three unknown, the holder's NAK names 13.
        {"ACKs of 10, 11 lost, 12's a claim", {12, 12, 9}, {1}, 0, {12, 12, 12}, false},
        // Four unknown: NAK 1 may mean 9 or 13. Alone, it means the receiver holds all.
        {"all four ACKs lost", {12, 8, 8}, {1}, 0, {12, 12, 12}, true},
        // Twice: a receiver that expects 9 and got damaged copies. Go back to 9.
        {"four unknown, two NAKs for 9", {12, 8, 8}, {1, 1}, 0, {8, 8, 8}, false},
        // The receiver expects a block inside what was sent: go on from there.
        {"holds 10, asks for 11", {12, 9, 9}, {3}, 0, {10, 10, 10}, false},
        // It took a clean copy: the ACK is sure, and its NAK for the next goes back there.
        {"ACK of the copy, then NAK for 10", {12, 8, 8}, {2}, 1, {9, 9, 9}, false},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyCounters n{c.before.sent, c.before.acked, c.before.sure};
        ReplyProbe p;
        StartProbe(n, p);
        EXPECT_EQ(p.Block, c.before.sure + 1);
        EXPECT_EQ(n.LastAcked, n.SureAcked);
        for (int i = 0; i < c.acks; ++i) {
            EXPECT_EQ(WindowedAck(n, static_cast<uint8_t>(p.Block & 3)).Effect, Acked);
            ++p.Answers;
        }
        for (uint8_t seq : c.naks) EXPECT_NE(ProbeNak(n, p, seq).Effect, Invalid);
        EXPECT_EQ(ProbeSettles(n, p), c.held);
        EXPECT_FALSE(p.Active);
        EXPECT_EQ(n.LastSent, c.after.sent);
        EXPECT_EQ(n.LastAcked, c.after.acked);
        EXPECT_EQ(n.SureAcked, c.after.sure);
    }
}

}  // namespace
