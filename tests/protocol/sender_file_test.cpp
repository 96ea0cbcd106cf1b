// Whole sends on the bench: SendFile against a scripted receiver on COM1, in virtual
// time, with the real driver, status screen and file layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "display/windows.h"
#include "platform/console.h"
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

uint8_t StartSignal(PeerMode mode) {
    switch (mode) {
        case PeerMode::Windowed:
            return Ctl::StartWindowed;
        case PeerMode::Crc:
            return Ctl::StartCrc;
        case PeerMode::Checksum:
            return Ctl::NAK;
    }
    return 0;
}

// The send runs with too little heap for its window, so that the status lines are
// written on the whole screen and stay there after the send: the window would take
// them away when it closes. Line n, column c of the window is then cell (c, n).
std::string StatusText(const platform::Bench& bench, int line, int column, int length) {
    return bench.Text(column, line, length);
}

// Takes the port, schedules the start bytes a second later (as a receiver started
// after the sender would send them) and runs the whole send.
int RunSend(platform::Bench& bench, const TempFile& file, const std::vector<uint8_t>& start) {
    return bench.Run([&] {
        TakePort();
        platform::SetHeapLimit(WindMinHeap - 1);
        bench.Com(1).FeedAt(bench.NowMs() + 1000, start);
        SendFile(file.Path());
    });
}

std::vector<uint8_t> Piece(const std::vector<uint8_t>& padded, int32_t block) {
    auto first = padded.begin() + (block - 1) * 128;
    return {first, first + 128};
}

// Whether the last bytes on the line are n CANs: nothing follows the cancel.
bool EndsWithCans(const std::vector<uint8_t>& sent, size_t n) {
    if (sent.size() < n) return false;
    return std::all_of(sent.end() - static_cast<long>(n), sent.end(),
                       [](uint8_t b) { return b == Ctl::CAN; });
}

// Count of SYN SOH packet openings, and the index in `sent` of the n-th (from 0).
size_t PacketStart(const std::vector<uint8_t>& sent, size_t n) {
    size_t found = 0;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        if (sent[i] == Ctl::SYN && sent[i + 1] == Ctl::SOH) {
            if (found == n) return i;
            ++found;
        }
    }
    return sent.size();
}

struct SizeCase {
    PeerMode mode;
    size_t size;
    size_t packets;
    const char* totalBlocks;
    const char* modeText;
};

TEST(SenderFile, SendsWholeBlocksFilledOutWithSubstitute) {
    const std::vector<SizeCase> cases = {
        {PeerMode::Windowed, 0, 0, "   0", "Kestrel Send.  "},
        {PeerMode::Windowed, 128, 1, "   1", "Kestrel Send.  "},
        {PeerMode::Windowed, 129, 2, "   2", "Kestrel Send.  "},
        {PeerMode::Crc, 129, 2, "   2", "CRC Xmodem Send."},
        {PeerMode::Checksum, 129, 2, "   2", "Checksum Xmodem Send."},
        {PeerMode::Windowed, 64 * 128 + 1, 65, "  65", "Kestrel Send.  "},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.modeText) + " size " + std::to_string(c.size));
        platform::Bench bench;
        ScriptedReceiver peer(bench, c.mode);
        std::string modeShown, totalShown;
        peer.spy = [&](uint8_t b) {
            if (b == Ctl::EOT && modeShown.empty()) {
                modeShown = StatusText(bench, 3, 17, static_cast<int>(std::string(c.modeText).size()));
                totalShown = StatusText(bench, 5, 17, 4);
            }
        };
        std::vector<uint8_t> bytes = Pattern(c.size, 7);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, {StartSignal(c.mode)}), -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.packets.size(), c.packets);
        EXPECT_EQ(peer.file, Padded(bytes));
        EXPECT_EQ(peer.eots, 2);
        EXPECT_EQ(modeShown, c.modeText);
        EXPECT_EQ(totalShown, c.totalBlocks);
        for (const SeenPacket& p : peer.packets) {
            EXPECT_TRUE(p.good);
            EXPECT_TRUE(p.stuffedCleanly);
        }
        EXPECT_EQ(peer.cans, 0);
    }
}

TEST(SenderFile, WindowedStartShowsFourAndKeepsFourPacketsInFlight) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    peer.replyDelayMs = 500;
    std::string windowShown;
    peer.spy = [&](uint8_t b) {
        if (b == Ctl::SYN && windowShown.empty()) windowShown = StatusText(bench, 10, 17, 1);
    };
    std::vector<uint8_t> bytes = Pattern(10 * 128, 3);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(windowShown, "4");
    const auto& line = bench.Com(1);
    size_t first = PacketStart(line.sent, 0), fourth = PacketStart(line.sent, 3),
           fifth = PacketStart(line.sent, 4);
    ASSERT_LT(fifth, line.sent.size());
    // The first four go out back to back; the fifth waits for the first reply.
    EXPECT_EQ(line.sentAtMs[fourth], line.sentAtMs[first]);
    EXPECT_GE(line.sentAtMs[fifth], line.sentAtMs[first] + 500);
    EXPECT_EQ(peer.file, Padded(bytes));
    // Everything acknowledged: the Window line counts down to 0, not 255.
    EXPECT_EQ(StatusText(bench, 10, 17, 1), "0");
}

struct StartCase {
    const char* name;
    std::vector<uint8_t> start;
    bool failed;
    int cans;  // CAN sent by the sender
    const char* errorsLine;
    const char* lastErrorLine;
};

TEST(SenderFile, StartWaitFollowsTheFirstSignalWithinTenCharacters) {
    auto others = [](int n, uint8_t last) {
        std::vector<uint8_t> v(n, 'x');
        v.push_back(last);
        return v;
    };
    std::vector<uint8_t> canThenTen = {Ctl::CAN};
    canThenTen.insert(canThenTen.end(), 10, 'x');
    // A bootloader's banner line before its 'C': one line, however long, is no noise.
    const std::string bannerText = "## Ready for binary (xmodem) download to 0x40200000 at 115200 bps...\r\n";
    std::vector<uint8_t> banner(bannerText.begin(), bannerText.end());
    banner.push_back('C');
    // Text that no line end closes counts character by character.
    std::vector<uint8_t> unendedText(40, 'x');
    unendedText.push_back(0x01);
    const std::vector<StartCase> cases = {
        {"NineOthersThenC", others(9, 'C'), false, 0, "", ""},
        {"TenOthersThenCGivesUp", others(10, 'C'), true, 0, "Could not start: cancelled.", ""},
        {"ElevenOthersThenQuietGiveUp", std::vector<uint8_t>(11, 'x'), true, 0, "Could not start: cancelled.",
         ""},
        {"BannerLineThenC", banner, false, 0, "", ""},
        {"UnendedTextGivesUp", unendedText, true, 0, "Could not start: cancelled.", ""},
        {"LoneCanClearedByStartSignal", {Ctl::CAN, Ctl::StartWindowed}, false, 0, "", ""},
        // Five CAN at once, then one burst of six to a quiet line.
        {"TwoCanCancel", {Ctl::CAN, Ctl::CAN}, true, 11, "", "Canceled - as requested"},
        {"GivingUpAfterCanCancels", canThenTen, true, 6, "Could not start: cancelled.",
         "Canceled - as requested"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, c.start.back() == 'C' ? PeerMode::Crc : PeerMode::Windowed);
        std::vector<uint8_t> bytes = Pattern(300, 5);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, c.start), -1);
        EXPECT_EQ(Transfer.TransferFailed, c.failed);
        EXPECT_EQ(peer.cans, c.cans);
        if (c.failed) {
            EXPECT_TRUE(peer.packets.empty());
        } else {
            EXPECT_EQ(peer.file, Padded(bytes));
        }
        if (*c.errorsLine) {
            EXPECT_EQ(StatusText(bench, 11, 17, 27), c.errorsLine);
        }
        if (*c.lastErrorLine) {
            EXPECT_EQ(StatusText(bench, 12, 17, 23), c.lastErrorLine);
        }
    }
}

TEST(SenderFile, SilentLineKeepsTheStartWaitUntilCtrlX) {
    // Seconds without a character are not counted: only the user ends this wait.
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    TempFile file(Pattern(300, 71));
    bench.Run([&] {
        TakePort();
        platform::SetHeapLimit(WindMinHeap - 1);
        bench.PressKeyAt(bench.NowMs() + 120000, static_cast<char>(Ctl::CtrlX));
        SendFile(file.Path());
    });
    EXPECT_GE(bench.NowMs(), 120000u);
    EXPECT_LE(bench.NowMs(), 125000u);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_TRUE(peer.packets.empty());
    EXPECT_EQ(peer.cans, 6);
    EXPECT_EQ(StatusText(bench, 12, 17, 23), "Canceled - as requested");
}

TEST(SenderFile, PlainNakBringsTheSameBlockAgain) {
    for (PeerMode mode : {PeerMode::Crc, PeerMode::Checksum}) {
        platform::Bench bench;
        ScriptedReceiver peer(bench, mode);
        peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
            if (index == 1) return peer.Nak(wanted);
            return std::nullopt;
        };
        std::vector<uint8_t> bytes = Pattern(3 * 128, 11);
        TempFile file(bytes);
        RunSend(bench, file, {StartSignal(mode)});
        EXPECT_FALSE(Transfer.TransferFailed);
        ASSERT_EQ(peer.packets.size(), 4u);
        EXPECT_EQ(peer.packets[2].number, 2);
        EXPECT_EQ(peer.packets[1].number, peer.packets[2].number);
        EXPECT_EQ(peer.packets[1].data, peer.packets[2].data);
        EXPECT_EQ(peer.packets[1].check, peer.packets[2].check);
        EXPECT_EQ(peer.file, Padded(bytes));
    }
}

TEST(SenderFile, PlainReceiverQuirksLoseNoBlock) {
    // A checksum receiver that repeated its start signal, and a CRC receiver whose ACK
    // for block 3 of 5 came three times (a line that echoes): the sender must neither
    // step below block 1 nor count blocks it never sent, which would end the file
    // before block 5.
    struct Case {
        const char* name;
        PeerMode mode;
        std::vector<uint8_t> start;
        size_t repeatAckAt;  // packet index acknowledged three times; SIZE_MAX for none
    };
    const std::vector<Case> cases = {
        {"RepeatedStartSignal", PeerMode::Checksum, {Ctl::NAK, Ctl::NAK, Ctl::NAK}, SIZE_MAX},
        {"RepeatedAck", PeerMode::Crc, {Ctl::StartCrc}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, c.mode);
        peer.decide = [&](size_t index, int32_t, const SeenPacket&) -> std::optional<Action> {
            if (index != c.repeatAckAt) return std::nullopt;
            return Action{true, {Ctl::ACK, Ctl::ACK, Ctl::ACK}};
        };
        std::vector<uint8_t> bytes = Pattern(5 * 128 - 3, 13);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, c.start), -1);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.file, Padded(bytes));
    }
}

// The go-backs against a read-ahead buffer that holds blocks 65 to 128. The receiver
// keeps every block up to 61 with an ordinary ACK, keeps 62 (and in the second case 63)
// without answering, rejects the next one silently, and when block 65 arrives sends the
// NAK (with, in the second case, the ACK for 62 just ahead of it).
struct GoBackCase {
    const char* name;
    int32_t lastSilentKeep;       // last block kept without an answer
    std::vector<uint8_t> answer;  // sent when block 65 arrives
    int32_t nakBlock;             // the block sent next
    int32_t bufTop;               // after the refill
};

TEST(SenderFile, GoBackBelowTheBufferRepositionsAndRefills) {
    const std::vector<GoBackCase> cases = {
        {"NakForBlock63", 62, {Ctl::NAK, 3}, 63, 126},
        {"NakForBlock64", 63, {Ctl::ACK, 2, Ctl::NAK, 0}, 64, 127},
    };
    for (const GoBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Windowed);
        bool nakSent = false;
        int32_t stateAcked = -1, stateSent = -1, bufTopAtResend = -1;
        uint64_t readsAtNak = 0, readsAtResend = 0;
        peer.decide = [&](size_t, int32_t wanted, const SeenPacket& p) -> std::optional<Action> {
            if (!nakSent && wanted >= 62 && wanted <= c.lastSilentKeep) return Action{true, {}};
            if (!nakSent && p.number == 65) {
                nakSent = true;
                stateAcked = Sending.Window.LastAcked;
                stateSent = Sending.Window.LastSent;
                readsAtNak = platform::BlockReadCalls();
                return Action{false, c.answer};
            }
            if (nakSent && bufTopAtResend < 0 && p.number == c.nakBlock) {
                bufTopAtResend = Sending.BufTop;
                readsAtResend = platform::BlockReadCalls();
            }
            if (!nakSent && wanted > c.lastSilentKeep) return Action{false, {}};
            return std::nullopt;
        };
        std::vector<uint8_t> bytes = Pattern(200 * 128, 17);
        TempFile file(bytes);
        RunSend(bench, file, {Ctl::StartWindowed});
        EXPECT_EQ(stateAcked, 61);
        EXPECT_EQ(stateSent, 65);
        EXPECT_EQ(bufTopAtResend, c.bufTop);
        EXPECT_EQ(readsAtResend, readsAtNak + 1);  // one refill, from the block asked for
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.file, Padded(bytes));  // so block 64 carried the file's 64th piece
    }
}

TEST(SenderFile, GoBackInsideTheBufferReadsNothing) {
    for (PeerMode mode : {PeerMode::Windowed, PeerMode::Crc}) {
        platform::Bench bench;
        ScriptedReceiver peer(bench, mode);
        bool naked = false;
        peer.decide = [&](size_t, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
            if (wanted == 10 && !naked) {
                naked = true;
                return peer.Nak(wanted);
            }
            return std::nullopt;
        };
        std::vector<uint8_t> bytes = Pattern(20 * 128, 19);
        TempFile file(bytes);
        RunSend(bench, file, {StartSignal(mode)});
        EXPECT_TRUE(naked);
        EXPECT_EQ(platform::BlockReadCalls(), 1u);
        EXPECT_FALSE(Transfer.TransferFailed);
        EXPECT_EQ(peer.file, Padded(bytes));
    }
}

TEST(SenderFile, XoffBeforeAPacketIsReleasedAfterFifteenQuietMs) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    std::string xoffAtFifthSyn;
    size_t syns = 0;
    peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
        Action a = peer.Ack(wanted);
        if (index == 3) a.reply.push_back(Ctl::XOFF);  // after the fourth ACK, no XON
        return a;
    };
    peer.spy = [&](uint8_t b) {
        if (b == Ctl::SYN && ++syns == 5) xoffAtFifthSyn = StatusText(bench, 9, 17, 19);
    };
    std::vector<uint8_t> bytes = Pattern(8 * 128, 23);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    const auto& line = bench.Com(1);
    size_t fourth = PacketStart(line.sent, 3), fifth = PacketStart(line.sent, 4);
    ASSERT_LT(fifth, line.sent.size());
    EXPECT_EQ(xoffAtFifthSyn.substr(0, 2), "No");
    EXPECT_NE(xoffAtFifthSyn, "Received - waiting.");
    // Reply 1 ms after the fourth packet, then 15 quiet ms before the fifth.
    EXPECT_GE(line.sentAtMs[fifth], line.sentAtMs[fourth] + 16);
    EXPECT_LE(line.sentAtMs[fifth], line.sentAtMs[fourth] + 40);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, Padded(bytes));
}

TEST(SenderFile, XoffInsideAPacketWithoutXonTimesOut) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    bool fed = false;
    uint64_t firstSoh = 0;
    peer.spy = [&](uint8_t b) {
        if (b == Ctl::SOH && !fed) {
            fed = true;
            firstSoh = bench.NowMs();
            bench.Com(1).Feed({Ctl::XOFF});
        }
    };
    std::vector<uint8_t> bytes = Pattern(2 * 128, 29);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    ASSERT_FALSE(peer.packets.empty());
    const auto& line = bench.Com(1);
    uint64_t secondStart = line.sentAtMs[PacketStart(line.sent, 1)];
    EXPECT_GE(secondStart - firstSoh, 10000u);
    EXPECT_LE(secondStart - firstSoh, 10200u);
    EXPECT_EQ(StatusText(bench, 9, 17, 15), "No - Timed Out.");
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, Padded(bytes));
}

TEST(SenderFile, ReceiverThatNeverSendsXonOnlySlowsTheSend) {
    // Every ACK comes with an XOFF that is never lifted. Each hold ends on its own after
    // about ten seconds, so six packets take about a minute, and nothing is lost.
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    peer.replyDelayMs = 0;
    peer.decide = [&](size_t, int32_t wanted, const SeenPacket& p) -> std::optional<Action> {
        if (!p.good || p.number != static_cast<uint8_t>(wanted & 0xFF)) return std::nullopt;
        Action a = peer.Ack(wanted);
        a.reply.push_back(Ctl::XOFF);
        return a;
    };
    std::vector<uint8_t> bytes = Pattern(6 * 128, 67);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, Padded(bytes));
    EXPECT_GE(bench.NowMs(), 1000u + 5 * 10000);
    EXPECT_LE(bench.NowMs(), 1000u + 6 * 10500);
}

TEST(SenderFile, EotAnsweredWithNakIsSentAgainAfterAPause) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    std::vector<uint8_t> bytes = Pattern(128, 31);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    ASSERT_EQ(peer.eots, 2);
    EXPECT_GE(peer.eotAtMs[1] - peer.eotAtMs[0], 251u);  // the reply's 1 ms, then 250
    EXPECT_LE(peer.eotAtMs[1] - peer.eotAtMs[0], 260u);
    EXPECT_FALSE(Transfer.TransferFailed);
}

TEST(SenderFile, EotRepliesDecideTheOutcome) {
    struct Case {
        const char* name;
        std::vector<ScriptedReceiver::EotAnswer> script;
        bool failed;
        int eots;
    };
    // A failed end of file ends as a cancel does: a receiver that did not take the EOTs
    // as the end must not take the silence after them as one either.
    const std::vector<Case> cases = {
        {"SilentFifteenSecondsThenAck", {{Ctl::ACK, 16000}}, false, 1},
        {"ThreeSilentWaitsFail", {{-1, 0}}, true, 1},
        {"NaksUntilTenErrorsFail", std::vector<ScriptedReceiver::EotAnswer>(20, {Ctl::NAK, 1}), true, 10},
        // Noise is no answer: it ends through the error limit too, never looping.
        {"NoiseUntilTenErrorsFails", std::vector<ScriptedReceiver::EotAnswer>(20, {'x', 1}), true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Crc);
        peer.eotScript = c.script;
        std::vector<uint8_t> bytes = Pattern(128, 37);
        TempFile file(bytes);
        RunSend(bench, file, {Ctl::StartCrc});
        EXPECT_EQ(Transfer.TransferFailed, c.failed);
        EXPECT_EQ(peer.eots, c.eots);
        EXPECT_EQ(peer.cans, c.failed ? 6 : 0);
        if (c.failed) {
            EXPECT_EQ(StatusText(bench, 12, 17, 24), "ACK not received at EOT.");
            EXPECT_TRUE(EndsWithCans(bench.Com(1).sent, 6));
        }
    }
}

// Eleven NAKs without an ACK between them stop the sending. The receiver holds part of
// the file at most, so the send ends with the cancel's CANs where an EOT would have
// told the receiver that the part is the whole.
TEST(SenderFile, ElevenNaksEndTheSendWithCansAndNoEot) {
    for (PeerMode mode : {PeerMode::Windowed, PeerMode::Crc, PeerMode::Checksum}) {
        SCOPED_TRACE(static_cast<int>(mode));
        platform::Bench bench;
        ScriptedReceiver peer(bench, mode);
        peer.decide = [&](size_t, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
            return peer.Nak(wanted);
        };
        std::vector<uint8_t> bytes = Pattern(3 * 128, 41);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, {StartSignal(mode)}), -1);
        if (mode != PeerMode::Windowed) {
            EXPECT_EQ(peer.packets.size(), 11u);
        }
        EXPECT_EQ(peer.eots, 0);
        EXPECT_EQ(peer.cans, 6);
        EXPECT_TRUE(EndsWithCans(bench.Com(1).sent, 6));
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_STREQ(EndingReason(), EndReasons::TooManyErrors);
        EXPECT_EQ(StatusText(bench, 12, 17, 24), "Maximum errors exceeded.");
    }
}

TEST(SenderFile, CtrlXInTheWindowWaitCancelsWithBoundedBursts) {
    struct Case {
        const char* name;
        bool farSideTalks;
        int cans;
    };
    for (const Case& c : {Case{"QuietFarSide", false, 6}, Case{"TalkingFarSide", true, 60}}) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Windowed);
        peer.decide = [](size_t, int32_t, const SeenPacket&) -> std::optional<Action> {
            return Action{false, {}};  // never answers
        };
        bool keyed = false;
        peer.spy = [&](uint8_t b) {
            if (b == Ctl::SOH && !keyed) {
                keyed = true;
                bench.PressKeyAt(bench.NowMs() + 3000, static_cast<char>(Ctl::CtrlX));
            }
            if (b == Ctl::CAN && c.farSideTalks) bench.Com(1).FeedAt(bench.NowMs() + 100, {'?'});
        };
        std::vector<uint8_t> bytes = Pattern(10 * 128, 43);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, {Ctl::StartWindowed}), -1);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_EQ(peer.cans, c.cans);
        EXPECT_EQ(peer.packets.size(), 4u);
        EXPECT_EQ(StatusText(bench, 12, 17, 23), "Canceled - as requested");
    }
}

// The user's cancel ends every wait of the send at once, not when the wait runs out:
// the ending's CANs follow the key within a pause. Ctrl-C cancels as Ctrl-X does.
TEST(SenderFile, CancelKeyEndsEveryWaitAtOnce) {
    enum class Wait { Start, Window, EotReply, BatchHeaderReply };
    struct Case {
        const char* name;
        Wait wait;
        char key;
    };
    const char ctrlX = static_cast<char>(Ctl::CtrlX);
    const char ctrlC = 3;
    const Case cases[] = {
        {"StartWait", Wait::Start, ctrlX},       {"StartWaitCtrlC", Wait::Start, ctrlC},
        {"WindowWait", Wait::Window, ctrlX},     {"WindowWaitCtrlC", Wait::Window, ctrlC},
        {"EotReplyWait", Wait::EotReply, ctrlX}, {"BatchHeaderReplyWait", Wait::BatchHeaderReply, ctrlC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        const PeerMode mode = c.wait == Wait::Window ? PeerMode::Windowed : PeerMode::Crc;
        ScriptedReceiver peer(bench, mode);
        peer.decide = [&](size_t, int32_t wanted, const SeenPacket& p) -> std::optional<Action> {
            if (c.wait == Wait::Window || p.number == 0) return Action{false, {}};  // never answers
            return peer.Ack(wanted);
        };
        peer.eotScript = {{-1, 0}};
        TempFile file(Pattern(c.wait == Wait::EotReply ? 128 : 10 * 128, 43));
        // Well inside each wait: the start and the window wait have no end, an EOT's
        // reply and a batch reply are waited for 15 and 10 s.
        const uint64_t keyAt = 5000;
        bench.PressKeyAt(keyAt, c.key);
        EXPECT_EQ(bench.Run([&] {
            TakePort();
            platform::SetHeapLimit(WindMinHeap - 1);
            CheckBreak = false;  // as start-up leaves it: Ctrl-C is a key
            Transfer.Given.Batch = c.wait == Wait::BatchHeaderReply;
            if (c.wait != Wait::Start) bench.Com(1).FeedAt(1000, {StartSignal(mode)});
            SendFile(file.Path());
        }),
                  -1);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_EQ(Transfer.LastKey, ctrlX);
        const auto& line = bench.Com(1);
        size_t i = 0;
        while (i < line.sent.size() && line.sentAtMs[i] < keyAt) ++i;
        ASSERT_LT(i, line.sent.size());
        EXPECT_EQ(line.sent[i], Ctl::CAN);
        EXPECT_LE(line.sentAtMs[i] - keyAt, 100u);
        EXPECT_EQ(StatusText(bench, 12, 17, 23), "Canceled - as requested");
    }
}

TEST(SenderFile, LostCarrierEndsAtOnceWithoutCancel) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    size_t packetsAtDrop = 0;
    peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
        if (index == 5) {
            bench.Com(1).carrier = false;
            packetsAtDrop = index + 1;
        }
        return peer.Ack(wanted);
    };
    std::vector<uint8_t> bytes = Pattern(20 * 128, 47);
    TempFile file(bytes);
    EXPECT_EQ(RunSend(bench, file, {Ctl::StartWindowed}), -1);
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_EQ(peer.cans, 0);
    EXPECT_EQ(peer.eots, 0);
    EXPECT_EQ(peer.packets.size(), packetsAtDrop);
    EXPECT_EQ(StatusText(bench, 12, 17, 23), std::string(23, ' '));
}

TEST(SenderFile, QuietWindowResendsTheFirstUnacknowledgedBlock) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    bool dropped = false;
    peer.decide = [&](size_t, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
        if (wanted == 3 && !dropped) {
            dropped = true;
            return Action{false, {}};  // lost on the line
        }
        return std::nullopt;
    };
    std::vector<uint8_t> bytes = Pattern(8 * 128, 53);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    // After 1, 2, 3, 4 and then 5, 6 (ACKs for 1 and 2 opened the window) the line falls
    // quiet, and block 3 goes again after a few round trips, not after the 24 s ack
    // timeout.
    std::vector<uint8_t> order;
    for (const SeenPacket& p : peer.packets) order.push_back(p.number);
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(order.begin(), order.begin() + 7),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 3}));
    const auto& line = bench.Com(1);
    EXPECT_LT(line.sentAtMs[PacketStart(line.sent, 6)] - line.sentAtMs[PacketStart(line.sent, 5)], 1000u);
    EXPECT_EQ(StatusText(bench, 12, 17, 16), "Timeout for ack.");
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, Padded(bytes));
}

TEST(SenderFile, SilentReceiverEndsTheSendThroughTheErrorLimit) {
    for (PeerMode mode : {PeerMode::Windowed, PeerMode::Checksum}) {
        platform::Bench bench;
        ScriptedReceiver peer(bench, mode);
        peer.decide = [](size_t, int32_t, const SeenPacket&) -> std::optional<Action> {
            return Action{false, {}};
        };
        peer.eotScript = {{-1, 0}};
        std::vector<uint8_t> bytes = Pattern(6 * 128, 59);
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, {StartSignal(mode)}), -1);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_EQ(peer.eots, 0);
        EXPECT_EQ(peer.cans, 6);
        // Plain: eleven timeouts of at least 24 s. Windowed: eleven rounds of asking
        // again, the quiet before each doubling from 3 s up to the 24 s of the timeout,
        // each sending the first block five times. Then the CANs and the ending's 2 quiet
        // seconds.
        const bool windowed = mode == PeerMode::Windowed;
        EXPECT_GE(bench.NowMs(), (windowed ? 3u + 6 + 12 + 8 * 24 : 11u * 24) * 1000 + 2000);
        EXPECT_LE(bench.NowMs(), 11u * 30000 + 5000);
        EXPECT_EQ(peer.packets.size(), windowed ? 4u + 11 * 5 : 11u);
        EXPECT_EQ(StatusText(bench, 12, 17, 24), "Maximum errors exceeded.");
    }
}

TEST(SenderFile, FilesBeyond32704BlocksGoThroughWhole) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    peer.replyDelayMs = 0;
    std::vector<uint8_t> bytes = Pattern(32710 * 128 - 77, 61);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.accepted, 32710);
    EXPECT_TRUE(peer.file == Padded(bytes));
}

TEST(SenderFile, FileThatCannotBeOpenedFailsWithNothingSent) {
    platform::Bench bench;
    TempFile file({1, 2, 3});
    std::string missing = file.Path() + ".missing";
    bench.Run([&] {
        TakePort();
        SendFile(missing);
    });
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_TRUE(bench.Com(1).sent.empty());
}

TEST(SenderFile, FailedCloseAfterSizingFailsWithNothingSent) {
    platform::Bench bench;
    TempFile file(Pattern(300));
    bench.Run([&] {
        TakePort();
        platform::FailNext(platform::FileOp::Close, FileResult::DiskReadError);
        SendFile(file.Path());
    });
    EXPECT_TRUE(Transfer.TransferFailed);
    EXPECT_TRUE(bench.Com(1).sent.empty());
    EXPECT_EQ(WindDepth, 0);  // the window opened for the sizing is closed again
}

TEST(SenderFile, ReadFailureIsAFatalRunTimeError) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    TempFile file(Pattern(300));
    int code = bench.Run([&] {
        TakePort();
        platform::FailNext(platform::FileOp::Read, FileResult::DiskReadError);
        bench.Com(1).FeedAt(bench.NowMs() + 1000, {Ctl::StartWindowed});
        SendFile(file.Path());
    });
    EXPECT_EQ(code, FileResult::DiskReadError);
    EXPECT_TRUE(peer.packets.empty());
}

// A receiver that mixes noise into its replies: XON and XOFF at random, sequence bytes
// with nothing before them, letters between a reply and its sequence byte, NAKs for the
// block it wants. Whatever it does, every packet the sender puts out is well formed and
// carries the right piece of the file, the send ends within the stated limits, and a
// send that reports success delivered the whole file.
TEST(SenderFile, NoisyReceiverNeverCorruptsOrHangsTheSend) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Windowed);
        std::vector<uint8_t> bytes = Pattern(12 * 128 + seed, seed);
        std::vector<uint8_t> padded = Padded(bytes);
        int32_t blocks = static_cast<int32_t>(padded.size() / 128);
        bool wrongPiece = false;
        peer.decide = [&](size_t, int32_t wanted, const SeenPacket& p) -> std::optional<Action> {
            // The packet must be the file's own piece for the nearest block with its number.
            bool matched = false;
            for (int32_t b = wanted - 8; b <= wanted + 8; ++b) {
                if (b >= 1 && b <= blocks && static_cast<uint8_t>(b & 0xFF) == p.number &&
                    Piece(padded, b) == p.data) {
                    matched = true;
                }
            }
            if (!matched) wrongPiece = true;
            Action a;
            bool wantedOne = p.good && p.number == static_cast<uint8_t>(wanted & 0xFF);
            if (wantedOne && rng() % 5 != 0) a = peer.Ack(wanted);
            if (!wantedOne && rng() % 3 == 0) a.reply = peer.Nak(wanted).reply;
            std::vector<uint8_t> noise;
            switch (rng() % 6) {
                case 0:
                    noise = {Ctl::XOFF};
                    break;
                case 1:
                    noise = {Ctl::XON};
                    break;
                case 2:
                    noise = {static_cast<uint8_t>(rng() % 4)};
                    break;
                case 3:
                    noise = {static_cast<uint8_t>('a' + rng() % 26)};
                    break;
                default:
                    break;
            }
            if (!a.reply.empty() && rng() % 4 == 0) {
                // A letter between the reply and its sequence byte spoils the pair.
                a.reply.insert(a.reply.begin() + 1, 'q');
                a.accept = false;
            }
            a.reply.insert(rng() % 2 ? a.reply.begin() : a.reply.end(), noise.begin(), noise.end());
            return a;
        };
        TempFile file(bytes);
        EXPECT_EQ(RunSend(bench, file, {Ctl::StartWindowed}), -1);
        EXPECT_FALSE(wrongPiece);
        for (const SeenPacket& p : peer.packets) {
            EXPECT_TRUE(p.good);
            EXPECT_TRUE(p.stuffedCleanly);
        }
        EXPECT_LE(Sending.Window.LastAcked, Sending.Window.LastSent);
        EXPECT_LE(Sending.Window.LastSent, Sending.TotalBlocks);
        // Eleven ack timeouts and the EOT waits bound even the worst run.
        EXPECT_LE(bench.NowMs(), 60u * 60 * 1000);
        if (!Transfer.TransferFailed) {
            EXPECT_EQ(peer.file, padded);
        }
    }
}

}  // namespace

// Replies are acted on as they come: neither a reply in the middle of a packet nor the
// one that reopens a closed window makes the sender wait for the line to fall quiet.
struct PaceCase {
    const char* name;
    PeerMode mode;
    uint64_t replyDelayMs;
};

TEST(SenderFile, RepliesAreActedOnWithoutWaitingForAQuietLine) {
    const PaceCase cases[] = {
        {"windowed, replies during the next packet", PeerMode::Windowed, 0},
        {"windowed, replies after the packet", PeerMode::Windowed, 1},
        {"CRC", PeerMode::Crc, 1},
        {"checksum", PeerMode::Checksum, 1},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, c.mode);
        peer.replyDelayMs = c.replyDelayMs;
        constexpr int32_t Blocks = 16;
        std::vector<uint8_t> bytes = Pattern(Blocks * 128, 61);
        TempFile file(bytes);
        RunSend(bench, file, {StartSignal(c.mode)});
        ASSERT_EQ(peer.file, Padded(bytes));
        ASSERT_FALSE(peer.eotAtMs.empty());
        const auto& line = bench.Com(1);
        // Bytes go out in no virtual time, so any time inside a packet is a pause.
        const size_t packetBytes = c.mode == PeerMode::Checksum ? 132 : 133;
        for (size_t n = 0; n < static_cast<size_t>(Blocks); ++n) {
            size_t start = n * packetBytes;
            size_t end = start + packetBytes - 1;
            if (c.mode == PeerMode::Windowed) {
                // SYN, SOH, then 132 body bytes, each of them perhaps behind a DLE.
                start = PacketStart(line.sent, n);
                end = start + 1;
                for (int body = 0; body < 132 && end + 1 < line.sent.size(); ++body) {
                    if (line.sent[++end] == Ctl::DLE) ++end;
                }
            }
            ASSERT_LT(end, line.sent.size());
            EXPECT_EQ(line.sentAtMs[end], line.sentAtMs[start]) << "packet " << n + 1;
        }
        // Each reply costs its own delay and at most a millisecond of polling.
        EXPECT_LE(peer.eotAtMs[0] - line.sentAtMs[0], Blocks * (c.replyDelayMs + 1) + 2);
    }
}

// The ack timeout is real time: a line that keeps carrying bytes that are no replies
// neither hurries it nor holds it off.
TEST(SenderFile, AckTimeoutKeepsRealTimeWhileGarbageArrives) {
    platform::Bench bench;
    ScriptedReceiver peer(bench, PeerMode::Windowed);
    bool dropped = false;
    peer.decide = [&](size_t index, int32_t wanted, const SeenPacket&) -> std::optional<Action> {
        if (wanted == 3 && !dropped) {
            dropped = true;
            return Action{false, {}};  // lost on the line
        }
        if (index == 5) {
            // The window is now closed on block 3: noise every 3 ms for 30 s.
            for (uint64_t k = 1; k <= 10000; ++k) bench.Com(1).FeedAt(bench.NowMs() + 3 * k, {'x'});
        }
        return std::nullopt;
    };
    std::vector<uint8_t> bytes = Pattern(8 * 128, 67);
    TempFile file(bytes);
    RunSend(bench, file, {Ctl::StartWindowed});
    const auto& line = bench.Com(1);
    ASSERT_GE(peer.packets.size(), 7u);
    EXPECT_EQ(peer.packets[6].number, 3);
    const uint64_t waited =
        line.sentAtMs[PacketStart(line.sent, 6)] - line.sentAtMs[PacketStart(line.sent, 5)];
    EXPECT_GE(waited, 24000u);
    EXPECT_LE(waited, 24200u);
    EXPECT_FALSE(Transfer.TransferFailed);
    EXPECT_EQ(peer.file, Padded(bytes));
}
