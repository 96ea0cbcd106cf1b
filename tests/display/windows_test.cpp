// The pop-up window unit on the bench: what the frame looks like, and that closing puts
// back every cell, the cursor, the attribute and the whole-screen console window.
#include "display_fixture.h"

#include "platform/machine.h"

namespace {

using WindowUnit = DisplayTest;

// The double-line box characters of the PC's code page 437, compared as raw cell bytes.
constexpr uint8_t TopLeft = 201, Horizontal = 205, TopRight = 187, Vertical = 186, BottomLeft = 200,
                  BottomRight = 188;

// The corners given to WindOpen are 1-based, inclusive screen cells and belong to the frame, so
// 18..62 by 5..21 leaves an interior of 19..61 by 6..20, 43 columns by 15 lines.
TEST_F(WindowUnit, OpenDrawsFrameAndBlankInteriorAndMakesItTheConsoleWindow) {
    FillScreenWithPattern();
    const ScreenState before = ScreenState::Take();
    WindOpen(18, 5, 62, 21);

    EXPECT_EQ(WindDepth, 1);
    EXPECT_FALSE(WindLowMemory);
    for (int x = 18; x <= 62; ++x) {
        const uint8_t edge = x == 18 ? TopLeft : x == 62 ? TopRight : Horizontal;
        const uint8_t bottom = x == 18 ? BottomLeft : x == 62 ? BottomRight : Horizontal;
        EXPECT_EQ(bench.CharAt(x, 5), edge) << "top, column " << x;
        EXPECT_EQ(bench.CharAt(x, 21), bottom) << "bottom, column " << x;
        EXPECT_EQ(bench.AttrAt(x, 5), 0x4E);
        EXPECT_EQ(bench.AttrAt(x, 21), 0x4E);
    }
    for (int y = 6; y <= 20; ++y) {
        EXPECT_EQ(bench.CharAt(18, y), Vertical) << "left, row " << y;
        EXPECT_EQ(bench.CharAt(62, y), Vertical) << "right, row " << y;
        EXPECT_EQ(bench.AttrAt(18, y), 0x4E);
        EXPECT_EQ(bench.AttrAt(62, y), 0x4E);
        for (int x = 19; x <= 61; ++x) {
            // ASSERT here, so one wrong fill ends the test at its first bad cell instead of
            // reporting up to 645 of them.
            ASSERT_EQ(bench.CharAt(x, y), ' ') << x << "," << y;
            ASSERT_EQ(bench.AttrAt(x, y), 0x30) << x << "," << y;
        }
    }
    // Nothing outside the frame is touched.
    const ScreenState after = ScreenState::Take();
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x) {
            if (x >= 18 && x <= 62 && y >= 5 && y <= 21) continue;
            // A cell is two bytes, character then attribute, in rows of 80, while x and y count
            // from 1: column 17, row 5 is at (4 * 80 + 16) * 2 = 672.
            const size_t at = ((y - 1) * 80 + (x - 1)) * 2;
            ASSERT_EQ(after.cells[at], before.cells[at]) << x << "," << y;
            ASSERT_EQ(after.cells[at + 1], before.cells[at + 1]) << x << "," << y;
        }

    EXPECT_EQ(WindowLeft(), 19);
    EXPECT_EQ(WindowTop(), 6);
    EXPECT_EQ(WindowRight(), 61);
    EXPECT_EQ(WindowBottom(), 20);
    // The cursor is counted from the console window's corner, so 1,1 is screen cell 19,6.
    EXPECT_EQ(WhereX(), 1);
    EXPECT_EQ(WhereY(), 1);
    EXPECT_EQ(GetTextAttr(), 0x30);
}

TEST_F(WindowUnit, CloseRestoresCellsCursorAndAttributeExactly) {
    FillScreenWithPattern();
    GotoXY(33, 9);      // under the frame to be opened
    // 0x9A has bit 7 set; a restore that kept only the low seven bits would give 0x1A.
    SetTextAttr(0x9A);  // blink bit and all
    const ScreenState before = ScreenState::Take();

    WindOpen(18, 5, 62, 16);
    // 70 characters in a 43-column interior: 27 of them go on to the second line, so both the
    // cells and the cursor have changed before the close.
    Write("writes inside the window, long enough to wrap onto the next line of it");
    WindClose();

    EXPECT_EQ(WindDepth, 0);
    EXPECT_TRUE(ScreenState::Take() == before);
    EXPECT_EQ(WhereX(), 33);
    EXPECT_EQ(WhereY(), 9);
    EXPECT_EQ(GetTextAttr(), 0x9A);
}

TEST_F(WindowUnit, CloseLeavesWholeScreenAsConsoleWindowWhateverWasCurrentBefore) {
    // A console window that does not reach the screen's lower-right corner: the frame's
    // cells must still be found with the screen's own row length.
    FillScreenWithPattern();
    // The window is 36 columns wide, so a save that took its row length from the window instead of
    // the screen's 80 would pick up the wrong cells.
    Window(5, 3, 40, 12);
    GotoXY(4, 2);  // screen column 8, row 4: under the frame
    const ScreenState before = ScreenState::Take();

    WindOpen(6, 3, 30, 10);
    WindClose();

    // The states can't be compared whole here: the close widens the console window to the full
    // screen, and WhereX and WhereY, being relative to it, change for the same cell, from 4,2 to
    // 8,4. The cursor is therefore checked through the platform's screen position.
    const ScreenState after = ScreenState::Take();
    EXPECT_EQ(after.cells, before.cells);
    EXPECT_EQ(after.left, 1);
    EXPECT_EQ(after.top, 1);
    EXPECT_EQ(after.right, 80);
    EXPECT_EQ(after.bottom, 25);
    EXPECT_EQ(platform::CursorColumn(), 7);  // the same screen cell, 0-based
    EXPECT_EQ(platform::CursorRow(), 3);
}

TEST_F(WindowUnit, CloseWithNoWindowOpenChangesNothing) {
    FillScreenWithPattern();
    // A window smaller than the screen shows that an idle close doesn't reset it to the full
    // screen, as a real close does.
    Window(5, 3, 40, 12);
    GotoXY(7, 4);
    SetTextAttr(0x21);
    const ScreenState before = ScreenState::Take();
    WindClose();
    EXPECT_TRUE(ScreenState::Take() == before);

    // Nor does a second close after a real one.
    WindOpen(18, 5, 62, 16);
    WindClose();
    const ScreenState closed = ScreenState::Take();
    WindClose();
    EXPECT_TRUE(ScreenState::Take() == closed);
    EXPECT_EQ(WindDepth, 0);
}

TEST_F(WindowUnit, ThreeColumnFrameHasOneLineCharacterAndOneColumnInterior) {
    WindOpen(10, 3, 12, 6);
    // The casts are needed because a braced list of char doesn't accept constants such as 201
    // where char is signed.
    EXPECT_EQ(bench.Text(10, 3, 3), std::string({char(TopLeft), char(Horizontal), char(TopRight)}));
    EXPECT_EQ(bench.Text(10, 6, 3), std::string({char(BottomLeft), char(Horizontal), char(BottomRight)}));
    EXPECT_EQ(bench.Text(10, 4, 3), std::string({char(Vertical), ' ', char(Vertical)}));
    EXPECT_EQ(WindowLeft(), 11);
    EXPECT_EQ(WindowRight(), 11);
    EXPECT_EQ(WindowTop(), 4);
    EXPECT_EQ(WindowBottom(), 5);
}

// The three-tone warning: 200, 350 and 100 Hz for 100 ms each, then silence.
void ExpectLowMemoryBeep(const platform::Bench& bench, uint64_t startMs) {
    // Each entry is a frequency and the time it starts, with 0 for silence. From 1000 ms the list
    // is 200 at 1000, 350 at 1100, 100 at 1200 and 0 at 1300; comparing it whole also rules out
    // extra tones.
    const std::vector<std::pair<uint16_t, uint64_t>> beep = {
        {200, startMs}, {350, startMs + 100}, {100, startMs + 200}, {0, startMs + 300}};
    EXPECT_EQ(bench.tones, beep);
}

TEST_F(WindowUnit, LessThan4096BytesOfHeapBeepsAndOpensNothing) {
    FillScreenWithPattern();
    platform::SetHeapLimit(4095);
    const ScreenState before = ScreenState::Take();
    const uint64_t start = bench.NowMs();

    // 45 columns by 17 rows at two bytes a cell make the 1530.
    WindOpen(18, 5, 62, 21);  // needs only 1530 bytes: the threshold holds all the same

    EXPECT_TRUE(WindLowMemory);
    EXPECT_EQ(WindDepth, 0);
    EXPECT_TRUE(ScreenState::Take() == before);
    ExpectLowMemoryBeep(bench, start);
    WindClose();  // the caller's close then finds nothing
    EXPECT_TRUE(ScreenState::Take() == before);

    // The exact boundary: 4096 is enough, and a successful open also clears WindLowMemory.
    platform::SetHeapLimit(4096);
    // The tones of the refused open are still in the bench's list and would fail the check for
    // silence below.
    bench.tones.clear();
    WindOpen(18, 5, 62, 21);
    EXPECT_FALSE(WindLowMemory);
    EXPECT_EQ(WindDepth, 1);
    EXPECT_TRUE(bench.tones.empty());
    EXPECT_EQ(bench.CharAt(18, 5), TopLeft);
}

TEST_F(WindowUnit, SecondOpenIsRefusedLikeLowMemoryAndFirstStillRestores) {
    FillScreenWithPattern();
    const ScreenState original = ScreenState::Take();
    WindOpen(18, 5, 62, 16);
    const ScreenState withFirst = ScreenState::Take();
    const uint64_t start = bench.NowMs();

    // This frame overlaps the first one, so drawing any of it would show in the cells. The heap
    // isn't limited here; the refusal comes from the window already open.
    WindOpen(5, 2, 30, 20);

    EXPECT_EQ(WindDepth, 1);
    EXPECT_TRUE(WindLowMemory);
    ExpectLowMemoryBeep(bench, start);
    EXPECT_EQ(ScreenState::Take().cells, withFirst.cells);
    WindClose();
    // One close brings back the original screen, so the refused open neither replaced the saved
    // cells nor added a level to close.
    EXPECT_TRUE(ScreenState::Take() == original);
}

TEST_F(WindowUnit, FrameAndInteriorTakeTheConfiguredColours) {
    // First as WindInit leaves them (colour screen), then as start-up sets them for a
    // monochrome screen: white on black everywhere.
    const struct {
        const char* name;
        bool monochrome;
        uint8_t frameAttr, interiorAttr;
    } cases[] = {{"colour defaults", false, 0x4E, 0x30}, {"monochrome settings", true, 0x0F, 0x0F}};
    // The order of the cases matters: the monochrome one overwrites the colour settings and
    // nothing in the loop puts them back. An attribute holds the background in its high half and
    // the foreground in its low half, so 0x4E is yellow on red and 0x30 black on cyan.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.monochrome) {
            WindFrameFg = Colour::White;
            WindFrameBg = Colour::Black;
            WindTextFg = Colour::White;
            WindTextBg = Colour::Black;
        }
        WindOpen(18, 5, 62, 16);
        EXPECT_EQ(bench.AttrAt(18, 5), c.frameAttr);
        EXPECT_EQ(bench.AttrAt(62, 16), c.frameAttr);
        EXPECT_EQ(bench.AttrAt(40, 10), c.interiorAttr);
        WindClose();
    }
}

TEST_F(WindowUnit, VideoSegmentFollowsTheMode) {
    const struct {
        uint8_t mode;
        uint16_t segment;
    } cases[] = {{0, 0xB800}, {3, 0xB800}, {7, 0xB000}, {0x13, 0xB800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode));
        platform::SetVideoMode(c.mode);
        // WindVideoSeg is read after a new WindInit for each mode; of the modes tried, only 7
        // gives 0xB000.
        WindInit();
        EXPECT_EQ(WindVideoSeg, c.segment);
    }
}

TEST_F(WindowUnit, MonochromeScreenIsSavedAndRestoredFromItsOwnPage) {
    platform::SetVideoMode(7);
    DetectVideo();
    // WindInit has to come after the mode change and before the pattern, which is written through
    // WindVideoSeg; the snapshots read the platform's own video page, so the two must agree.
    WindInit();
    FillScreenWithPattern();
    const ScreenState before = ScreenState::Take();
    WindOpen(18, 5, 62, 16);
    EXPECT_EQ(bench.CharAt(18, 5), TopLeft);
    WindClose();
    EXPECT_TRUE(ScreenState::Take() == before);
}

// A plain TEST, because the fixture's constructor would already have called WindInit.
TEST(WindowUnitGuard, OpenBeforeInitSaysSoWithoutLineEndAndHaltsWithZero) {
    platform::Bench bench;
    testing_program::ResetProgramState();
    // Run gives back the exit code of the halt. The code is 0 even for this error, so the message,
    // matched exactly and thus without a line end, is what tells it apart.
    const int code = bench.Run([] { WindOpen(18, 5, 62, 16); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bench.consoleText, "WindInit was NOT run yet!!!");
    EXPECT_EQ(WindDepth, 0);
}

}  // namespace
