// The console, the BIOS data and video memory, pauses and the keyboard, on the bench.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/bench.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/ports.h"
#include "platform/program.h"
#include "platform/uart_regs.h"

namespace {

using platform::Bench;

// The screen filled with dots, so that cells a write must not touch show it.
void FillScreen() {
    for (int i = 0; i < 80 * 25; ++i) SetMemW(VideoSeg::Colour, static_cast<uint16_t>(i * 2), 0x072E);
}

TEST(Console, WritesWrapAtTheWindowEdgeAndScrollInsideIt) {
    Bench bench;
    bench.Run([] {
        FillScreen();
        Window(11, 3, 15, 5);  // 5 columns, 3 rows
        Write("abcdefghijklmnopqrstu");
    });
    EXPECT_EQ(bench.Text(10, 2, 7), ".......");
    EXPECT_EQ(bench.Text(10, 3, 7), ".klmno.");
    EXPECT_EQ(bench.Text(10, 4, 7), ".pqrst.");
    EXPECT_EQ(bench.Text(10, 5, 7), ".u    .");
    EXPECT_EQ(bench.Text(10, 6, 7), ".......");
    EXPECT_EQ(WhereX(), 2);
    EXPECT_EQ(WhereY(), 3);
    EXPECT_EQ(platform::CursorColumn(), 11);  // screen column 12, 0-based
    EXPECT_EQ(platform::CursorRow(), 4);
}

TEST(Console, ControlCharacters) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"abc\rZ", "Zbc"},
        {"abc\b\bX", "aXc"},
        {"\bab", "ab "},  // BS stops at the left edge
        {"ab\a", "ab "},  // BEL sounds, prints nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bench bench;
        bench.Run([&] { Write(c.text); });
        EXPECT_EQ(bench.Text(1, 1, 3), c.shown);
    }
    Bench bench;
    bench.Run([] {
        Write("ab\ncd");
        Write('\a');
    });
    EXPECT_EQ(bench.consoleText, "ab\ncd");  // the bell rings once, through the speaker
    EXPECT_EQ(bench.Text(1, 1, 2), "ab");
    EXPECT_EQ(bench.Text(3, 2, 2), "cd");  // LF keeps the column
    ASSERT_EQ(bench.tones.size(), 2u);
    EXPECT_NE(bench.tones[0].first, 0);
    EXPECT_EQ(bench.tones[1].first, 0);
}

TEST(Console, LineOutputIsCapturedOnlyWhileTheWindowIsTheWholeScreen) {
    Bench bench;
    bench.Run([] {
        Write("Usage:");
        WriteLn(" kestrel");
        Window(10, 5, 40, 10);
        Write("in a window");
        Window(1, 1, 80, 25);
        WriteLn();
    });
    EXPECT_EQ(bench.consoleText, "Usage: kestrel\r\n\r\n");
    EXPECT_EQ(bench.Text(1, 2, 7), "       ");  // WriteLn moved to the next line
    EXPECT_EQ(bench.Text(10, 5, 11), "in a window");
}

TEST(Console, CursorIsRelativeToTheWindowAndSharedWithTheBios) {
    Bench bench;
    bench.Run([] {
        Window(21, 6, 60, 15);
        GotoXY(3, 2);
        EXPECT_EQ(platform::CursorColumn(), 22);
        EXPECT_EQ(platform::CursorRow(), 6);
        GotoXY(41, 1);  // outside the window: ignored
        GotoXY(1, 11);
        EXPECT_EQ(WhereX(), 3);
        EXPECT_EQ(WhereY(), 2);

        Registers r;
        r.SetAH(0x02);
        r.SetBH(0);
        r.SetDH(9);   // row 10
        r.SetDL(29);  // column 30
        Intr(0x10, r);
        EXPECT_EQ(WhereX(), 10);
        EXPECT_EQ(WhereY(), 5);
        Write('*');
    });
    EXPECT_EQ(bench.CharAt(30, 10), '*');
}

TEST(Console, AttributeFromColours) {
    struct Case {
        uint8_t fore, back, attr;
    };
    const Case cases[] = {
        {Colour::Yellow, Colour::Blue, 0x1E},
        {Colour::White + Colour::Blink, Colour::Black, 0x8F},
        {Colour::LightGray, Colour::White, 0x77},  // only bits 4-6 for the background
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fore) << "/" << int(c.back));
        Bench bench;
        bench.Run([&] {
            TextColor(c.fore);
            TextBackground(c.back);
            Write('A');
        });
        EXPECT_EQ(GetTextAttr(), c.attr);
        EXPECT_EQ(bench.AttrAt(1, 1), c.attr);
    }
}

TEST(Console, ClrScrClearsOnlyTheWindowInTheAttribute) {
    Bench bench;
    bench.Run([] {
        FillScreen();
        Window(3, 2, 5, 3);
        SetTextAttr(0x1F);
        ClrScr();
        Write('x');
    });
    EXPECT_EQ(bench.Text(2, 2, 5), ".x  .");
    EXPECT_EQ(bench.Text(2, 3, 5), ".   .");
    EXPECT_EQ(bench.Text(2, 4, 5), ".....");
    EXPECT_EQ(bench.AttrAt(4, 3), 0x1F);
    EXPECT_EQ(bench.AttrAt(2, 3), 0x07);
}

TEST(Bios, VideoPageLivesAtTheSegmentOfTheMode) {
    struct Case {
        uint8_t mode;
        uint16_t segment, other;
    };
    const Case cases[] = {
        {3, VideoSeg::Colour, VideoSeg::Mono},
        {7, VideoSeg::Mono, VideoSeg::Colour},
        {0x13, VideoSeg::Colour, VideoSeg::Mono},  // not a text mode: still the colour page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        Bench bench;
        platform::SetVideoMode(c.mode);
        bench.Run([&] {
            Registers r;
            r.SetAH(0x0F);
            Intr(0x10, r);
            EXPECT_EQ(r.AL(), c.mode);
            EXPECT_EQ(r.AH(), 80);
            EXPECT_EQ(MemB(BiosData::Segment, BiosData::VideoMode), c.mode);
            SetMemW(c.segment, 2 * 81, 0x4E41);  // 'A' at column 2, row 2
            SetMemB(c.other, 0, 'Z');            // no adapter there
            EXPECT_EQ(MemB(c.other, 0), 0);
            Write('c');  // the console writes the same page
        });
        EXPECT_EQ(bench.CharAt(2, 2), 'A');
        EXPECT_EQ(bench.AttrAt(2, 2), 0x4E);
        EXPECT_EQ(bench.CharAt(1, 1), 'c');
    }
}

TEST(Bios, BlockMovesCopyScreenRows) {
    Bench bench;
    bench.Run([] {
        const uint8_t row[6] = {'a', 0x17, 'b', 0x17, 'c', 0x17};
        MoveToMem(row, VideoSeg::Colour, 160 * 4, sizeof row);
        uint8_t back[6] = {};
        MoveFromMem(VideoSeg::Colour, 160 * 4, back, sizeof back);
        EXPECT_EQ(0, memcmp(row, back, sizeof row));
    });
    EXPECT_EQ(bench.Text(1, 5, 3), "abc");
}

TEST(Bios, TickCountRunsFromTheClock) {
    Bench bench;
    EXPECT_EQ(MemL(BiosData::Segment, BiosData::TimerTicks), 0u);
    bench.AdvanceMs(100000);
    EXPECT_EQ(MemL(BiosData::Segment, BiosData::TimerTicks), 1820u);
    bench.Run([] { Delay(1000); });
    EXPECT_EQ(MemL(BiosData::Segment, BiosData::TimerTicks), 1838u);  // 18.2 more, whole ticks
    EXPECT_EQ(MemW(BiosData::Segment, BiosData::TimerTicks), 1838);
    EXPECT_EQ(MemB(BiosData::Segment, BiosData::TimerTicks + 1), 1838 >> 8);
    EXPECT_EQ(MemB(0x1234, 0x0000), 0);  // no memory there
}

// The time limits of the program are whole ticks that last at least as long as asked:
// a limit rounded down would end a wait early.
TEST(Bios, TicksForRoundsUpToWholeTicks) {
    const struct {
        uint32_t ms, ticks;
    } cases[] = {{0, 0}, {1, 1}, {55, 2}, {3000, 55}, {10000, 182}, {12288, 224}, {24000, 437}, {30000, 546}};
    for (const auto& c : cases) EXPECT_EQ(TicksFor(c.ms), c.ticks) << c.ms << " ms";
}

TEST(Delay, ThousandTwentyFourOneMsPausesAreOnePointZeroTwoFourSeconds) {
    Bench bench;
    bench.Run([] {
        for (int i = 0; i < 1024; ++i) Delay(1);
    });
    EXPECT_EQ(bench.NowUs(), 1024000u);
}

// A host clock whose every wait overshoots by 300 µs, as timer slack does.
class SlackClock : public platform::Clock {
public:
    uint64_t now = 0;
    uint64_t NowUs() override { return now; }
    void Wait(uint64_t untilUs, bool) override { now = std::max(now, untilUs) + 300; }
};

TEST(Delay, RunsOfPausesKeepARealTimeSchedule) {
    Bench bench;
    SlackClock clock;
    platform::Wiring wiring;
    wiring.clock = &clock;
    platform::Install(wiring);
    for (int i = 0; i < 1024; ++i) Delay(1);
    // Without the schedule this would be 1024 × 1.3 ms.
    EXPECT_EQ(clock.now, 1024000u + 300u);
    clock.now += 5000;  // a gap: the next pause starts a fresh schedule
    Delay(10);
    EXPECT_EQ(clock.now, 1024300u + 5000u + 10000u + 300u);
}

TEST(Delay, OneMsPauseEndsWhenAByteArrivesLongerPausesDoNot) {
    Bench bench;
    bench.Com(1).FeedAt(300, {0x42});
    bench.Run([&] {
        // A ReadByte-style loop: one second of 1 ms pauses, polling the UART.
        int waited = 0;
        while (!(PortIn(ComBase::Com1 + UartReg::Lsr) & Lsr::DataReady) && waited < 1024) {
            Delay(1);
            ++waited;
        }
        EXPECT_EQ(bench.NowMs(), 300u);
        EXPECT_EQ(PortIn(ComBase::Com1 + UartReg::Data), 0x42);

        bench.Com(1).FeedAt(400, {0x43});
        Delay(500);
        EXPECT_EQ(bench.NowMs(), 800u);
    });
}

TEST(Delay, UnreadByteDoesNotCutEveryPauseShort) {
    Bench bench;
    bench.Com(1).Feed({1, 2});  // the first fills the UART; nobody reads it
    bench.Run([&] {
        PortIn(ComBase::Com1 + UartReg::Lsr);
        for (int i = 0; i < 100; ++i) Delay(1);
    });
    EXPECT_EQ(bench.NowMs(), 100u);
}

TEST(Keyboard, KeysArriveAtTheirTime) {
    Bench bench;
    bench.PressKeyAt(200, 24);
    bench.Run([&] {
        EXPECT_FALSE(KeyPressed());
        while (!KeyPressed()) Delay(1);
        EXPECT_EQ(bench.NowMs(), 200u);  // the pause woke for the key
        EXPECT_EQ(ReadKey(), 24);
        EXPECT_FALSE(KeyPressed());
        bench.PressKeyAt(900, 'q');
        EXPECT_EQ(ReadKey(), 'q');  // waits for it
        EXPECT_EQ(bench.NowMs(), 900u);
    });
}

TEST(Keyboard, ReadKeyWithoutAKeyWaitsForever) {
    Bench bench;
    EXPECT_EQ(bench.Run([] { ReadKey(); }), Bench::Stalled);
}

TEST(Keyboard, CtrlCEndsTheProgramOnlyWithTheBreakCheckOn) {
    for (bool check : {true, false}) {
        SCOPED_TRACE(check);
        Bench bench;
        bench.PressKey(3);
        char key = 0;
        testing::internal::CaptureStderr();
        int code = bench.Run([&] {
            CheckBreak = check;
            key = ReadKey();
        });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, check ? RunErrorCodes::UserBreak : -1);
        EXPECT_EQ(key, check ? 0 : 3);
    }
}

int exitActionRuns = 0;
void CountExit() { ++exitActionRuns; }

TEST(BreakSignal, EndsTheProgramAtTheNextWaitOrPoll) {
    struct Case {
        const char* name;
        void (*wait)();
    };
    const Case cases[] = {
        {"Delay", [] { Delay(1); }},
        {"KeyPressed", [] { KeyPressed(); }},
        {"ReadKey", [] { ReadKey(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        exitActionRuns = 0;
        bool reached = false;
        testing::internal::CaptureStderr();
        int code = bench.Run([&] {
            ExitAction = CountExit;
            Write("busy");  // output is not a wait: no break here
            platform::PendingBreakSignal = SIGTERM;
            Write("still");
            c.wait();
            reached = true;
        });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, RunErrorCodes::UserBreak);
        EXPECT_FALSE(reached);
        EXPECT_EQ(exitActionRuns, 1);
        EXPECT_EQ(platform::PendingBreakSignal.load(), 0);  // taken, not left to fire again
    }
}

// SIGINT is the user's Ctrl-C: a key where the program reads keys (CheckBreak off, as a
// transfer runs), told from a typed one. A second one ends the run, as SIGTERM and
// SIGHUP do, and the report names the signal: whether the first key was read (the
// cancel is under way), or not yet (the program is stuck), or both came before the
// program looked at all (the host's handler makes them two, not one).
TEST(BreakSignal, InterruptIsACtrlCKeyAndASecondOneEndsTheRun) {
    Bench bench;
    int key = -1;
    bool pressed = false;
    bool fromSignal = false;
    int code = bench.Run([&] {
        CheckBreak = false;
        platform::NoteBreakSignal(SIGINT);
        pressed = KeyPressed();
        key = ReadKey();
        fromSignal = KeyFromSignal();
    });
    EXPECT_TRUE(pressed);
    EXPECT_EQ(key, 3);
    EXPECT_TRUE(fromSignal);
    EXPECT_EQ(code, -1) << "one SIGINT is a key, no end";

    Bench typed;
    typed.PressKey(3);  // a Ctrl-C typed
    typed.Run([&] {
        CheckBreak = false;
        key = ReadKey();
        fromSignal = KeyFromSignal();
    });
    EXPECT_EQ(key, 3);
    EXPECT_FALSE(fromSignal);

    const struct {
        const char* what;
        int sig;
        void (*before)();
    } cases[] = {
        {"SIGINT after the first was read", SIGINT,
         [] {
             platform::NoteBreakSignal(SIGINT);
             ReadKey();
         }},
        {"SIGINT while the first is unread", SIGINT,
         [] {
             platform::NoteBreakSignal(SIGINT);
             Delay(1);  // a Ctrl-C that nobody reads
         }},
        {"two SIGINTs before the program looked", SIGINT, [] { platform::NoteBreakSignal(SIGINT); }},
        {"SIGTERM", SIGTERM, [] {}},
        {"SIGHUP", SIGHUP, [] {}},
        {"SIGTERM, then a SIGINT before the program looked", SIGTERM,
         [] {
             platform::NoteBreakSignal(SIGTERM);
             platform::NoteBreakSignal(SIGINT);
             Delay(1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench again;
        testing::internal::CaptureStderr();
        code = again.Run([&] {
            CheckBreak = false;
            c.before();
            platform::NoteBreakSignal(c.sig);
            Delay(1);
        });
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, RunErrorCodes::UserBreak);
        const std::string name = c.sig == SIGINT ? "SIGINT" : c.sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        EXPECT_EQ(report.rfind("KESTREL: ended by " + name + ".\nRuntime error 255 at ", 0), 0u) << report;
    }
}

TEST(Speaker, TonesAreRecordedWithTheirTime) {
    Bench bench;
    bench.Run([] {
        Sound(440);
        Delay(250);
        NoSound();
    });
    const std::vector<std::pair<uint16_t, uint64_t>> expected = {{440, 0}, {0, 250}};
    EXPECT_EQ(bench.tones, expected);
}

}  // namespace

namespace {

using platform::Bench;

// Which operations tell the presenter that something was drawn: everything that is
// not line output on the whole screen.
TEST(ScreenHooks, DrawingIsReportedLineOutputIsNot) {
    struct Case {
        const char* name;
        void (*op)();
        bool drawn;
    };
    const Case cases[] = {
        {"Write on the whole screen", [] { Write("text"); }, false},
        {"ClrScr of the whole screen", [] { ClrScr(); }, false},
        {"GotoXY", [] { GotoXY(5, 5); }, true},
        {"smaller Window", [] { Window(2, 2, 10, 10); }, true},
        {"Intr 10h/02",
         [] {
             Registers r;
             r.SetAH(0x02);
             Intr(0x10, r);
         },
         true},
        {"Intr 10h/0F",
         [] {
             Registers r;
             r.SetAH(0x0F);
             Intr(0x10, r);
         },
         false},
        {"SetMemB into video", [] { SetMemB(VideoSeg::Colour, 10, 'x'); }, true},
        {"SetMemB into BIOS data", [] { SetMemB(BiosData::Segment, 0x00F0, 1); }, false},
        {"MoveToMem into video",
         [] {
             const uint8_t cell[2] = {'a', 7};
             MoveToMem(cell, VideoSeg::Colour, 0, 2);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.Run(c.op);
        EXPECT_EQ(bench.drawnCalls > 0, c.drawn);
    }
}

TEST(ScreenHooks, PausesAndPollsPresentTheEndPresentsFinallyAndCloses) {
    Bench bench;
    bench.Run([&] {
        Delay(1);
        KeyPressed();
        EXPECT_EQ(bench.presentCalls, 2);
        EXPECT_FALSE(bench.finalPresent);
        Halt(0);
    });
    EXPECT_TRUE(bench.finalPresent);
    EXPECT_TRUE(bench.screenClosed);
}

}  // namespace
