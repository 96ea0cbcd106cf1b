// The sender's reader of the line (PollAcks) and its output of packet bytes
// (SendEncoded), on the bench with the real driver and status screen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/status.h"
#include "protocol/packet.h"
#include "protocol/reply_reader.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "scripted_receiver.h"
#include "serial/serial_port.h"

namespace {

using sender_test::StatusText;
using sender_test::TakePort;

// Program code on the bench with COM1 taken over and the send screen up.
void OnSendScreen(platform::Bench& bench, const std::function<void()>& body) {
    // Runs body as program code on the bench, after the port is taken and the send screen is
    // drawn, so it can set Sending and Transfer, feed COM1 and call the sender. The tests check
    // the globals and the screen after this returns.
    bench.Run([&] {
        TakePort();
        ShowSendScreen("DATA.BIN");
        body();
    });
}

// One stretch of the send screen to compare once the replies are taken in. Only as many characters
// as text holds are read, so padding counts: "  10" also checks the right alignment, and four
// blanks check that no number was written there.
struct ScreenExpect {
    int line;
    int column;
    std::string text;  // the characters expected from that column on
};

// One row of the reply table: the window and error count before the call, the bytes waiting on the
// line, and what a single PollAcks must leave behind in the state, on the line and on the screen.
struct ReplyCase {
    const char* name;
    bool windowed;
    int32_t lastAcked;
    int32_t lastSent;
    int16_t errorCount;
    std::vector<uint8_t> in;
    int32_t wantAcked;
    // LastSent after the call. A NAK sets it to one before the block to repeat, so it can end
    // below LastAcked: with 8 blocks acknowledged and none outstanding, a plain NAK leaves 7, and
    // block 8 goes out next.
    int32_t wantSent;
    int16_t wantErrors;
    bool wantXoff;
    bool wantAborted;
    // Exact number of CANs the sender puts on the line. Nothing else may be sent, so 0 also checks
    // that it stayed silent.
    int wantCansSent;
    std::vector<ScreenExpect> screen;
};

// 'a' stands for any character that is not a reply.
const std::vector<ReplyCase> kReplyCases = {
    {"AckNamingLastAckedPlusFourTakesAllFour",
     true,
     8,
     12,
     0,
     {Ctl::ACK, 0},
     12,
     12,
     0,
     false,
     false,
     0,
     {{7, 17, "  12"}}},
    {"AckBeyondLastSentIsIgnored",
     true,
     8,
     10,
     0,
     {Ctl::ACK, 3},
     8,
     10,
     0,
     false,
     false,
     0,
     {{7, 17, "    "}}},
    {"NakGoesBackAndTakesEarlierBlocks",
     true,
     8,
     12,
     0,
     {Ctl::NAK, 2},
     9,
     9,
     1,
     false,
     false,
     0,
     {{8, 17, "  10"}, {6, 17, "   9"}, {11, 17, "  1"}}},
    {"NakForLastAckedPlusFourKeepsLastAcked",
     true,
     8,
     12,
     0,
     {Ctl::NAK, 0},
     8,
     11,
     1,
     false,
     false,
     0,
     {{8, 17, "  12"}, {6, 17, "  11"}}},
    {"NakBeyondLastSentOnlyReports",
     true,
     8,
     9,
     0,
     {Ctl::NAK, 3},
     8,
     9,
     0,
     false,
     false,
     0,
     {{12, 3, "Invalid NAK seq   11   3  3"}, {8, 17, "    "}}},
    {"XoffBetweenAckAndSequenceStillAcknowledges",
     true,
     8,
     12,
     0,
     {Ctl::ACK, Ctl::XOFF, 1},
     9,
     12,
     0,
     true,
     false,
     0,
     {{9, 17, "Received - waiting."}, {7, 17, "   9"}}},
    {"LetterBetweenAckAndSequenceAcknowledgesNothing",
     true,
     8,
     12,
     0,
     {Ctl::ACK, 'a', 1},
     8,
     12,
     0,
     false,
     false,
     0,
     {}},
    {"XonReleasesTheHold", true, 8, 12, 0, {Ctl::XOFF, Ctl::XON}, 8, 12, 0, false, false, 0, {{9, 17, "No"}}},
    {"CanThenSequenceAnswersThreeCanWithoutCancel",
     true,
     8,
     12,
     0,
     {Ctl::CAN, 2},
     8,
     12,
     0,
     false,
     false,
     3,
     {}},
    {"CanSequenceAckCancels", true, 8, 12, 0, {Ctl::CAN, 2, Ctl::ACK}, 8, 12, 0, false, true, 3, {}},
    {"CanCanCancels", true, 8, 12, 0, {Ctl::CAN, Ctl::CAN}, 8, 12, 0, false, true, 0, {}},
    {"WindowedAckClearsErrorsAndShowsZero",
     true,
     8,
     12,
     4,
     {Ctl::ACK, 1},
     9,
     12,
     0,
     false,
     false,
     0,
     {{11, 17, "0"}}},
    {"PlainTwoNaksGoBackTwo", false, 8, 9, 0, {Ctl::NAK, Ctl::NAK}, 8, 7, 2, false, false, 0, {}},
    {"PlainNakWithNothingOutstandingRepeatsLastAcked",
     false,
     8,
     8,
     0,
     {Ctl::NAK},
     8,
     7,
     1,
     false,
     false,
     0,
     {}},
    // A flood of NAKs never sends the sender to block 0 or below.
    {"PlainNaksStopAtBlockOne", false, 0, 1, 0, {Ctl::NAK, Ctl::NAK, Ctl::NAK}, 0, 0, 3, false, false, 0, {}},
    {"PlainAckClearsCountButNotErrorsLine",
     false,
     8,
     9,
     3,
     {Ctl::ACK},
     9,
     9,
     0,
     false,
     false,
     0,
     {{7, 17, "   9"}, {11, 17, "  3"}}},
    // Only an outstanding block can be acknowledged: a second ACK must not count a
    // block that was never sent.
    {"PlainDuplicateAckIsIgnored",
     false,
     8,
     9,
     0,
     {Ctl::ACK, Ctl::ACK},
     9,
     9,
     0,
     false,
     false,
     0,
     {{7, 17, "   9"}}},
    {"PlainCanAckCanCancelsWithFiveCan",
     false,
     8,
     9,
     0,
     {Ctl::CAN, Ctl::ACK, Ctl::CAN},
     9,
     9,
     0,
     false,
     true,
     5,
     {}},
    {"PlainCanLetterCanDoesNotCancel",
     false,
     8,
     9,
     0,
     {Ctl::CAN, 'a', Ctl::CAN},
     8,
     9,
     0,
     false,
     false,
     0,
     {}},
};

// Each row gets a new bench, sets the window by hand, feeds all its reply bytes and calls PollAcks
// once. One call has to work through everything that is waiting, as rows with two or three replies
// show.
TEST(SenderPollAcks, RepliesMoveTheWindowAsTabled) {
    for (const ReplyCase& c : kReplyCases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        OnSendScreen(bench, [&] {
            if (c.errorCount != 0) SendField(10, RightAligned(c.errorCount, 3));
            TransferState& t = Transfer;
            SendState& s = Sending;
            t.WindowedMode = c.windowed;
            // With mask 3 a reply names its block by the low two bits only. After LastAcked 8 the
            // candidates 9, 10, 11 and 12 carry 1, 2, 3 and 0, so the byte is unambiguous only
            // within four blocks. Plain replies carry no sequence byte.
            s.SeqMask = c.windowed ? 3 : 0;
            s.Window.LastAcked = c.lastAcked;
            s.Window.SureAcked = c.lastAcked;  // as in a transfer without faults
            s.Window.LastSent = c.lastSent;
            s.ErrorCount = c.errorCount;
            bench.Com(1).Feed(c.in);
            PollAcks(10);
        });
        EXPECT_EQ(Sending.Window.LastAcked, c.wantAcked);
        EXPECT_EQ(Sending.Window.LastSent, c.wantSent);
        EXPECT_EQ(Sending.ErrorCount, c.wantErrors);
        EXPECT_EQ(Sending.XoffHeld, c.wantXoff);
        EXPECT_EQ(Sending.Aborted, c.wantAborted);
        // The parentheses matter: they build a vector of wantCansSent copies of CAN, where braces
        // would make a list of two bytes.
        EXPECT_EQ(bench.Com(1).sent, std::vector<uint8_t>(c.wantCansSent, Ctl::CAN));
        for (const ScreenExpect& s : c.screen) {
            EXPECT_EQ(StatusText(bench, s.line, s.column, static_cast<int>(s.text.size())), s.text)
                << "line " << s.line;
        }
    }
}

// The send meter takes one sample for each kilobyte acknowledged, whatever path the
// count takes there: a claim that jumps past the mark, one dropped again below it and
// the mark reached a second time.
TEST(SenderPollAcks, MeterSamplesEachKilobyteOnce) {
    struct Case {
        const char* name;
        // Starting value for both LastAcked and SureAcked, so a case begins with no claim waiting
        // to be confirmed.
        int32_t sure;
        int32_t sent;
        std::vector<uint8_t> in;
        int32_t wantAcked;
    };
    // Eight 128-byte blocks make a kilobyte, so block 8 is the only mark in either case. In the
    // second, sequence 0 after block 5 claims block 8. Sequence 2 cannot then mean block 10, as
    // only 9 were sent, so it means block 6 and the claim falls. Sequences 3, 0 and 1 then bring
    // 7, 8 and 9, reaching the mark again.
    const std::vector<Case> cases = {
        {"claim from 6 to 10 passes 8", 6, 10, {Ctl::ACK, 2}, 10},
        {"claim to 8 dropped, then 6, 7, 8, 9",
         5,
         9,
         {Ctl::ACK, 0, Ctl::ACK, 2, Ctl::ACK, 3, Ctl::ACK, 0, Ctl::ACK, 1},
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        // The meter's counters are globals and are compared with absolute values below, so nothing
        // may carry over from the case before.
        StatusResetForTest();
        OnSendScreen(bench, [&] {
            // WindowedMode is not set here or in the later windowed tests: they rely on the state
            // the setup leaves. Tests that need plain mode switch it off themselves.
            Sending.SeqMask = 3;
            Sending.Window.LastAcked = c.sure;
            Sending.Window.SureAcked = c.sure;
            Sending.Window.LastSent = c.sent;
            StartTimer();
            bench.Com(1).Feed(c.in);
            PollAcks(10);
        });
        EXPECT_EQ(Sending.Window.LastAcked, c.wantAcked);
        EXPECT_EQ(KBCount, 1);
        // The total equals the latest sample only if a single one was added. The next check is
        // needed with it, because samples of zero would satisfy this for any number of them.
        EXPECT_EQ(CpsTotal, CpsSample) << "one sample, not two";
        EXPECT_NE(CpsSample, 0);
    }
}

TEST(SenderPollAcks, SequenceByteAfterRejectedPairIsIgnored) {
    // After an acknowledgement has been used the next sequence byte belongs to nothing.
    platform::Bench bench;
    OnSendScreen(bench, [&] {
        Sending.SeqMask = 3;
        Sending.Window.LastAcked = 8;
        Sending.Window.SureAcked = 8;
        Sending.Window.LastSent = 12;
        // Sequence 1 takes block 9. If the stray 2 and 3 were still read as acknowledgements,
        // LastAcked would move on to 10 and 11.
        bench.Com(1).Feed({Ctl::ACK, 1, 2, 3});
        PollAcks(10);
    });
    EXPECT_EQ(Sending.Window.LastAcked, 9);
    EXPECT_EQ(Sending.PrevChar, LineNone);
}

// The three waiting ACKs would move LastAcked from 8 to 11. It has to stay at 8 with the receive
// buffer empty, which shows that the key is acted on before the replies and that they are dropped
// unread. The cancel also releases the hold.
TEST(SenderPollAcks, CtrlXDiscardsWaitingReplies) {
    platform::Bench bench;
    OnSendScreen(bench, [&] {
        Sending.SeqMask = 3;
        Sending.Window.LastAcked = 8;
        Sending.Window.SureAcked = 8;
        Sending.Window.LastSent = 12;
        Sending.XoffHeld = true;
        bench.Com(1).Feed({Ctl::ACK, 1, Ctl::ACK, 2, Ctl::ACK, 3});
        bench.PressKey(static_cast<char>(Ctl::CtrlX));
        PollAcks(10);
    });
    EXPECT_TRUE(Sending.Aborted);
    EXPECT_FALSE(Sending.XoffHeld);
    EXPECT_EQ(Sending.Window.LastAcked, 8);
    EXPECT_EQ(RxCount, 0);
}

TEST(SenderPollAcks, QuietWaitCostsWaitMsAndZeroCostsNothing) {
    platform::Bench bench;
    // zeroMs starts at 99 and tenMs at 0, values that fail the checks below if the body never
    // runs.
    uint64_t zeroMs = 99, tenMs = 0;
    OnSendScreen(bench, [&] {
        uint64_t before = bench.NowMs();
        PollAcks(0);
        zeroMs = bench.NowMs() - before;
        before = bench.NowMs();
        PollAcks(10);
        tenMs = bench.NowMs() - before;
    });
    EXPECT_EQ(zeroMs, 0u);
    EXPECT_GE(tenMs, 10u);
    EXPECT_LE(tenMs, 11u);
}

// Without carrier PollAcks returns at once instead of using up its 10 ms, and leaves Aborted
// alone. SendEncoded is the one that latches the cancel, as the last test here checks.
TEST(SenderPollAcks, LostCarrierEndsTheCallWithoutCancel) {
    platform::Bench bench;
    uint64_t elapsed = 0;
    OnSendScreen(bench, [&] {
        bench.Com(1).carrier = false;
        uint64_t before = bench.NowMs();
        PollAcks(10);
        elapsed = bench.NowMs() - before;
    });
    EXPECT_LE(elapsed, 1u);
    EXPECT_FALSE(Sending.Aborted);
}

// A stuffed value goes out as 0x10 followed by the value plus 0x40, so 0x13 becomes 0x10 0x53. The
// prefix 0x10 must itself be stuffed. The other rows check that 0x56, 0x91 and 0x93 pass
// unchanged, so the match is on the full eight bits. In plain mode each value goes out as it is.
TEST(SenderEncoded, WindowedModeStuffsTheFourLineControlValues) {
    struct Case {
        uint8_t in;
        std::vector<uint8_t> windowed;
    };
    const std::vector<Case> cases = {
        {0x10, {0x10, 0x50}}, {0x11, {0x10, 0x51}}, {0x13, {0x10, 0x53}}, {0x16, {0x10, 0x56}},
        {0x01, {0x01}},       {0x56, {0x56}},       {0x91, {0x91}},       {0x93, {0x93}},
        {0x18, {0x18}},       {0x00, {0x00}},       {0xFF, {0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.in));
        for (bool windowed : {true, false}) {
            platform::Bench bench;
            bench.Run([&] {
                TakePort();
                Transfer.WindowedMode = windowed;
                Transfer.CrcMode = true;
                SendEncoded(c.in);
            });
            EXPECT_EQ(bench.Com(1).sent, windowed ? c.windowed : std::vector<uint8_t>{c.in});
        }
    }
}

TEST(SenderEncoded, PlainModeLeavesRepliesForTheSender) {
    platform::Bench bench;
    OnSendScreen(bench, [&] {
        Transfer.WindowedMode = false;
        Transfer.CrcMode = true;
        // Makes block 1 outstanding, so the ACK would count if it were read. LastAcked staying at
        // 0 then means the reply was left waiting, not refused.
        Sending.Window.LastSent = 1;
        bench.Com(1).Feed({Ctl::ACK});
        SendEncoded(0x41);
        SendEncoded(0x42);
    });
    EXPECT_EQ(Sending.Window.LastAcked, 0);
    EXPECT_EQ(bench.Com(1).sent, (std::vector<uint8_t>{0x41, 0x42}));
}

TEST(SenderEncoded, RepliesArrivingMidPacketAreTakenIn) {
    platform::Bench bench;
    OnSendScreen(bench, [&] {
        Sending.SeqMask = 3;
        Sending.Window.LastSent = 4;
        bench.Com(1).Feed({Ctl::ACK, 1, Ctl::ACK, 2});
        // Four calls, since one byte sent need not take in all four waiting reply bytes.
        for (int i = 0; i < 4; ++i) SendEncoded(0x41);
    });
    EXPECT_EQ(Sending.Window.LastAcked, 2);
}

TEST(SenderEncoded, XoffHoldsUntilXon) {
    platform::Bench bench;
    uint64_t sentAt = 0;
    OnSendScreen(bench, [&] {
        Sending.SeqMask = 3;
        Sending.XoffHeld = true;
        uint64_t start = bench.NowMs();
        bench.Com(1).FeedAt(start + 3000, {Ctl::XON});
        SendEncoded(0x41);
        // The time the byte left, counted from the start of the hold. It must follow the XON at
        // 3000 ms by no more than 20 ms.
        sentAt = bench.Com(1).sentAtMs.back() - start;
    });
    EXPECT_FALSE(Sending.XoffHeld);
    EXPECT_GE(sentAt, 3000u);
    EXPECT_LE(sentAt, 3020u);
    EXPECT_EQ(StatusText(bench, 9, 17, 2), "No");
}

TEST(SenderEncoded, XoffWithoutXonTimesOutAfterTenSeconds) {
    platform::Bench bench;
    uint64_t sentAt = 0;
    OnSendScreen(bench, [&] {
        Sending.SeqMask = 3;
        Sending.XoffHeld = true;
        uint64_t start = bench.NowMs();
        SendEncoded(0x13);
        // The first byte sent marks the end of the hold, as 0x13 goes out as two bytes. The
        // timeout drops the hold and still sends the value, stuffed as usual.
        sentAt = bench.Com(1).sentAtMs.front() - start;
    });
    EXPECT_FALSE(Sending.XoffHeld);
    EXPECT_GE(sentAt, 10000u);
    EXPECT_LE(sentAt, 10100u);
    EXPECT_EQ(StatusText(bench, 9, 17, 15), "No - Timed Out.");
    EXPECT_EQ(bench.Com(1).sent, (std::vector<uint8_t>{0x10, 0x53}));
}

TEST(SenderEncoded, CancelDuringTheHoldEndsItAtOnce) {
    // The send ends after this byte anyway: no reason to sit out the rest of the hold.
    platform::Bench bench;
    uint64_t sentAt = 0;
    OnSendScreen(bench, [&] {
        Sending.SeqMask = 3;
        Sending.XoffHeld = true;
        uint64_t start = bench.NowMs();
        // Two CANs in a row are a cancel. The byte being held is still sent, within 10 ms of them,
        // and Aborted tells the caller to stop.
        bench.Com(1).FeedAt(start + 2000, {Ctl::CAN, Ctl::CAN});
        SendEncoded(0x41);
        sentAt = bench.Com(1).sentAtMs.back() - start;
    });
    EXPECT_TRUE(Sending.Aborted);
    EXPECT_GE(sentAt, 2000u);
    EXPECT_LE(sentAt, 2010u);
}

TEST(SenderEncoded, LostCarrierLatchesTheCancel) {
    platform::Bench bench;
    bench.Run([&] {
        TakePort();
        Transfer.WindowedMode = false;
        bench.Com(1).carrier = false;
        SendEncoded(0x41);
    });
    EXPECT_TRUE(Sending.Aborted);
}

}  // namespace
