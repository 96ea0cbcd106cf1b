// The status screens and the throughput meter on the bench: the layouts cell by cell,
// the field writes, the samples taken from the BIOS tick count, and the estimate.
#include "display_fixture.h"

#include <string>

#include "platform/machine.h"
#include "protocol/receive_start.h"
#include "protocol/receive_state.h"

namespace {

// Both status windows have their frame's top-left corner at screen (18, 5): interior
// column c, line l is screen column 18 + c, row 5 + l.
constexpr int InteriorWidth = 43;

class StatusScreen : public DisplayTest {
protected:
    std::string At(int column, int line, int length) const {
        return bench.Text(18 + column, 5 + line, length);
    }
    std::string Line(int line) const { return At(1, line, InteriorWidth); }
    std::string Cps(int line) const { return At(17, line, 5); }
};

struct Placed {
    int line;
    int column;
    std::string text;
};

// The interior as it must look: blank lines with the texts placed on them.
std::vector<std::string> Compose(int lines, const std::vector<Placed>& texts) {
    std::vector<std::string> screen(lines, std::string(InteriorWidth, ' '));
    for (const Placed& p : texts) screen[p.line - 1].replace(p.column - 1, p.text.size(), p.text);
    return screen;
}

void ExpectInterior(const platform::Bench& bench, const std::vector<std::string>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        const int line = static_cast<int>(i) + 1;
        EXPECT_EQ(bench.Text(19, 5 + line, InteriorWidth), expected[i]) << "line " << line;
        for (int c = 19; c <= 61; ++c) ASSERT_EQ(bench.AttrAt(c, 5 + line), 0x30) << c << "," << line;
    }
}

const std::string Title = "KESTREL 1.08 02-NOV-92 Protocol Driver";

TEST_F(StatusScreen, SendScreenShowsEveryLabelAtItsLineAndColumn) {
    ShowSendScreen("FIRMWARE.BIN");
    EXPECT_EQ(bench.CharAt(18, 5), 201);
    EXPECT_EQ(bench.CharAt(62, 21), 188);
    ExpectInterior(bench, Compose(15, {
                                          {1, 4, Title},
                                          {2, 10, "File - FIRMWARE.BIN"},
                                          {3, 10, "Mode - Trying KESTREL"},
                                          {4, 4, "Total time - NA"},
                                          {5, 2, "Total Blocks -"},
                                          {6, 10, "Sent -"},
                                          {7, 9, "ACK'd -"},
                                          {8, 6, "Last NAK -"},
                                          {9, 9, "X-Off - No"},
                                          {10, 8, "Window - 0"},
                                          {11, 8, "Errors -"},
                                          {12, 4, "Last Error -"},
                                          {13, 8, "CPSAve -"},
                                          {15, 11, "Press ^X to abort transfer."},
                                      }));
}

TEST_F(StatusScreen, ReceiveScreenShowsEveryLabelAtItsLineAndColumn) {
    ShowRecvScreen("INCOMING.DAT");
    EXPECT_EQ(bench.CharAt(18, 5), 201);
    EXPECT_EQ(bench.CharAt(62, 16), 188);
    ExpectInterior(bench, Compose(10, {
                                          {1, 4, Title},
                                          {2, 10, "File - INCOMING.DAT"},
                                          {3, 10, "Mode -        "},
                                          {4, 6, "Received -"},
                                          {5, 6, "Last NAK -"},
                                          {6, 4, "Last Error -"},
                                          {7, 8, "Errors -"},
                                          {8, 8, "CPSAve -"},
                                          {9, 8, "Press ^X to quit"},
                                      }));
}

TEST_F(StatusScreen, NameWithControlBytesIsShownAsGlyphsWithoutMovingTheCursorOrBeeping) {
    const std::string name = "A\rB\nC\aD\bE\x1b[2J";
    ShowRecvScreen(name);
    EXPECT_EQ(At(17, 2, static_cast<int>(name.size())), name);
    EXPECT_EQ(At(1, 1, 3), "   ");  // nothing sent back to the start of a line
    EXPECT_EQ(Line(3), Compose(3, {{3, 10, "Mode -        "}})[2]);
    EXPECT_TRUE(bench.tones.empty());
}

TEST_F(StatusScreen, ControlByteInTheWindowsLastCellKeepsItsGlyphAcrossTheScroll) {
    Window(10, 10, 30, 11);  // 21 columns, 2 lines: column 21 of line 2 is the last cell
    WriteStatusLine(2, "abcd\n");
    // The write of the last cell scrolled the window up a line, text and glyph together.
    EXPECT_EQ(bench.Text(26, 10, 5), "abcd\n");
    EXPECT_EQ(bench.Text(26, 11, 5), "     ");
}

TEST_F(StatusScreen, StatusTextsLandOnTheWholeScreenWhenNoWindowCouldOpen) {
    platform::SetHeapLimit(4095);
    ShowRecvScreen("X.DAT");
    RecvField(3, "     5");
    WindClose();
    // Interior coordinates are then screen coordinates, and the texts stay.
    EXPECT_EQ(bench.Text(4, 1, static_cast<int>(Title.size())), Title);
    EXPECT_EQ(bench.Text(6, 4, 17), "Received -      5");
    EXPECT_EQ(bench.Text(8, 9, 16), "Press ^X to quit");
}

TEST_F(StatusScreen, OnlyTheSendLastErrorLineIsWipedBeforeItsText) {
    ShowSendScreen("F");
    SendField(11, "ABCDEFGHIJKLMNOPQRSTUVWX");  // 24 characters
    SendField(11, "0123456789");
    EXPECT_EQ(At(17, 12, 27), "0123456789" + std::string(17, ' '));

    SendField(7, "abcdefghijklmnopqrs");  // 19 characters on the Last NAK line
    SendField(7, "XY");
    EXPECT_EQ(At(17, 8, 19), "XYcdefghijklmnopqrs");
}

// Shown as plain lines, a row is printed whole: a text then stands alone behind its
// label, without the tail of a longer one (or of a diagnostic over the label) before it,
// and a status message replaces the "Press ^X to quit" line. (Drawn, the cells stay as
// they are: the test above.)
TEST_F(StatusScreen, AsPlainLinesATextLeavesNoTailOfTheLongerOneBefore) {
    bench.screenAsLines = true;
    ShowSendScreen("F");
    SendField(SendFields::LastNak, "abcdefghijklmnopqrs");
    SendField(SendFields::LastNak, "XY");
    WriteStatusLine(FieldLine(SendFields::Window), "0 -- Closing");
    WriteStatusLine(FieldLine(SendFields::Window), "3 Closed.");
    SendField(SendFields::LastError, std::string(30, 'e'));  // past the 24 wiped when drawn
    GotoXY(3, 12);                                           // the sender's diagnostic, over the label
    WriteLn("Invalid NAK seq   12   3  5");
    SendField(SendFields::LastError, "Timeout for ack.");
    EXPECT_EQ(Line(8), Compose(8, {{8, 6, "Last NAK - XY"}})[7]);
    EXPECT_EQ(Line(10), Compose(10, {{10, 8, "Window - 3 Closed."}})[9]);
    EXPECT_EQ(Line(12), Compose(12, {{12, 4, "Last Error - Timeout for ack."}})[11]);
    WindClose();

    ShowRecvScreen("F");
    RecvField(RecvFields::Mode, "Trying Checksum Xmodem.");
    RecvField(RecvFields::Mode, "Kestrel.");
    RecvError("CRC/Checksum error");
    RecvError("Short block");
    RecvField(RecvFields::Status, "Writing final blocks.");
    EXPECT_EQ(Line(3), Compose(3, {{3, 10, "Mode - Kestrel."}})[2]);
    EXPECT_EQ(Line(6), Compose(6, {{6, 4, "Last Error - Short block"}})[5]);
    EXPECT_EQ(Line(9), Compose(9, {{9, 17, "Writing final blocks."}})[8]);
}

// On plain lines a count has one width in both directions, whatever width the window
// writes it in: the blocks 4, the error count 3. Drawn, the cells are as written.
TEST_F(StatusScreen, AsPlainLinesTheCountersOfBothDirectionsArePaddedAlike) {
    for (const bool asLines : {true, false}) {
        SCOPED_TRACE(asLines ? "plain lines" : "drawn");
        bench.screenAsLines = asLines;
        ShowSendScreen("F");
        SendField(SendFields::LastNak, RightAligned(20, 4));
        SendField(SendFields::Errors, "0");  // the sender's reset after an acknowledgement
        SendField(SendFields::Window, "4");  // no counter of blocks: as written
        EXPECT_EQ(Line(8), Compose(8, {{8, 6, "Last NAK -   20"}})[7]);
        EXPECT_EQ(At(8, 11, 12), asLines ? "Errors -   0" : "Errors - 0  ");
        EXPECT_EQ(At(8, 10, 10), "Window - 4");
        WindClose();

        ShowRecvScreen("F");
        Receiving.BlocksReceived = 19;
        Receiving.ErrorCount = 0;
        RecvError("CRC/Checksum error");  // the block asked for, 20, in 6 on the window
        EXPECT_EQ(At(6, 5, asLines ? 15 : 17), asLines ? "Last NAK -   20" : "Last NAK -     20");
        EXPECT_EQ(At(8, 7, 12), "Errors -   1");
        WindClose();
    }
}

// A notice takes the whole of the "Press ^X to quit" line, drawn or as a plain line.
TEST_F(StatusScreen, ReceiveNoticeReplacesThePressLineWhole) {
    for (const bool asLines : {false, true}) {
        SCOPED_TRACE(asLines ? "plain lines" : "drawn");
        bench.screenAsLines = asLines;
        ShowRecvScreen("F");
        RecvNotice("Cancelling, as requested.");
        EXPECT_EQ(Line(9), Compose(9, {{9, 8, "Cancelling, as requested."}})[8]);
        RecvNotice("Short.");
        EXPECT_EQ(Line(9), Compose(9, {{9, 8, "Short."}})[8]);
        WindClose();
    }
}

TEST_F(StatusScreen, LongTextsAreCutAt40AndWrapAtTheWindowEdge) {
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";  // 45
    const struct {
        const char* name;
        bool send;
        void (*write)(std::string_view);
        int line;
    } cases[] = {
        {"SendField", true, [](std::string_view t) { SendField(10, t); }, 11},
        {"WriteStatusLine", true, [](std::string_view t) { WriteStatusLine(11, t); }, 11},
        {"RecvField", false, [](std::string_view t) { RecvField(2, t); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.send)
            ShowSendScreen("F");
        else
            ShowRecvScreen("F");
        c.write(text);
        EXPECT_EQ(At(17, c.line, 27), text.substr(0, 27));
        EXPECT_EQ(At(1, c.line + 1, 13), text.substr(27, 13));
        // The label's last characters there are untouched: characters 41 to 45 never came.
        EXPECT_EQ(At(14, c.line + 1, 5), " -   ");
        WindClose();
    }
}

// The file line shows a name of up to 40 characters as it is, wrapping at the edge as
// any text does; a longer name is used whole by the transfer, and the window shows its
// end in the room the line has.
TEST_F(StatusScreen, NameOverFortyCharactersIsShownByItsEndWithinTheLine) {
    const std::string name40 = std::string(29, 'd') + "/file40.bin";
    const std::string name59 = "/home/user/projects/firmware-build/deep/folder/received.bin";
    ASSERT_EQ(name40.size(), 40u);
    ASSERT_EQ(name59.size(), 59u);
    ShowSendScreen(name40);
    EXPECT_EQ(At(17, 2, 27), name40.substr(0, 27));
    EXPECT_EQ(At(1, 3, 9), name40.substr(27, 9));  // the wrap, under "Mode - " from column 10
    WindClose();
    ShowRecvScreen(name59);
    EXPECT_EQ(Line(2), Compose(2, {{2, 10, "File - ..." + name59.substr(59 - 24)}})[1]);
    EXPECT_EQ(Line(3), Compose(3, {{3, 10, "Mode -        "}})[2]);
}

TEST_F(StatusScreen, RecvErrorShowsMessageNextBlockAndCount) {
    ShowRecvScreen("F");
    Receiving.BlocksReceived = 15;
    Receiving.ErrorCount = 2;
    RecvError("Bad CRC");
    EXPECT_EQ(At(17, 6, 7), "Bad CRC");
    EXPECT_EQ(At(17, 5, 6), "    16");
    EXPECT_EQ(At(17, 7, 3), "  3");
    EXPECT_EQ(Receiving.ErrorCount, 3);
    EXPECT_EQ(CpsTotal, 0);  // the Last NAK line is not the Received line
}

// Throughput.

TEST_F(StatusScreen, AckedCountsThatAreNotAPositiveMultipleOf8TakeNoSample) {
    ShowSendScreen("F");
    const int32_t total = 1000;
    StartTimer();
    for (int acked : {0, 7}) {
        SCOPED_TRACE(acked);
        SendAcked(RightAligned(acked, 4), acked, total);
        EXPECT_EQ(At(17, 7, 4), RightAligned(acked, 4));
        EXPECT_EQ(Cps(13), "     ");
        EXPECT_EQ(At(4, 4, 16), "Total time - NA ");
        EXPECT_EQ(CpsTotal, 0);
        EXPECT_TRUE(EstimatePending);
    }
}

TEST_F(StatusScreen, FirstSampleShowsAverageThenEstimateOnceAndRestartsTheTimer) {
    ShowSendScreen("F");
    const int32_t total = 1000;
    StartTimer();
    AdvanceTicks(93);  // 1024 bytes in 5.11 s: 200 CPS, a 2400-baud line
    SendAcked("   8", 8, total);

    EXPECT_EQ(At(17, 7, 4), "   8");
    EXPECT_EQ(Cps(13), "200  ");
    EXPECT_EQ(At(4, 4, 19), "Total time -   9.31");
    EXPECT_FALSE(EstimatePending);
    EXPECT_EQ(StartTicks, Ticks());

    // The next kilobyte in one tick lifts the average into the 9600 class; the estimate
    // is not made again.
    AdvanceTicks(1);
    SendAcked("  16", 16, total);
    EXPECT_EQ(CpsSample, 18637);
    EXPECT_EQ(Cps(13), "9418 ");  // (200 + 18637) / 2
    EXPECT_EQ(At(17, 4, 6), "  9.31");
}

TEST_F(StatusScreen, ShorterAverageLeavesNoStaleDigitBehind) {
    ShowSendScreen("F");
    StartTimer();
    AdvanceTicks(1);
    SendAcked("   8", 8, 0);
    EXPECT_EQ(Cps(13), "18637");
    AdvanceTicks(14);  // 1331 CPS
    SendAcked("  16", 16, 0);
    EXPECT_EQ(Cps(13), "9984 ");
}

TEST_F(StatusScreen, AckedCountSamplesOncePerKilobytePassed) {
    ShowSendScreen("F");
    StartTimer();
    // Shown twice, the same count takes one sample.
    SendAcked("  16", 16, 0);
    SendAcked("  16", 16, 0);
    EXPECT_EQ(KBCount, 2);
    EXPECT_EQ(CpsTotal, 1024);  // one sample of no tick
    // Passing the next mark without landing on it takes its sample.
    SendAcked("  25", 25, 0);
    EXPECT_EQ(KBCount, 3);
    EXPECT_EQ(CpsTotal, 2048);
}

TEST_F(StatusScreen, ReceivedLineSamplesAtEveryEighthBlockWithoutEstimate) {
    ShowRecvScreen("F");
    StartTimer();
    RecvReceived("     7", 7);
    EXPECT_EQ(Cps(8), "     ");
    EXPECT_EQ(CpsTotal, 0);

    AdvanceTicks(93);
    RecvReceived("     8", 8);
    EXPECT_EQ(At(17, 4, 6), "     8");
    EXPECT_EQ(Cps(8), "200  ");
    EXPECT_EQ(KBCount, 1);
    EXPECT_TRUE(EstimatePending);
    EXPECT_EQ(StartTicks, Ticks());
}

TEST_F(StatusScreen, SampleIsOneKilobyteOverTheTicksSinceTheTimerStarted) {
    // Each case starts the timer at a later low-16-bit count than the one before.
    const struct {
        uint16_t startTick;
        uint32_t ticks;
        uint16_t sample;
    } cases[] = {
        {1000, 0, 1024},   // no tick counts as one second
        {2000, 1, 18637},  // 1024 / (100 / 1820) = 18636.8
        {3000, 93, 200},
        {65500, 72, 259},  // across the wrap of the 16-bit count: 65500 to 36
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.startTick << " + " << c.ticks);
        AdvanceToTick(Ticks32() - Ticks() + c.startTick);
        StartTimer();
        AdvanceTicks(c.ticks);
        KBCount = 1;
        CpsTotal = 0;
        UpdateCps();
        EXPECT_EQ(CpsSample, c.sample);
        EXPECT_EQ(CpsAverage, c.sample);
    }
    EXPECT_EQ(Ticks(), 36);
}

TEST_F(StatusScreen, EstimateUsesTheLineSpeedTheAverageSuggests) {
    const struct {
        uint16_t average;
        int32_t blocks;
        const char* shown;
    } cases[] = {
        {60, 1000, " 74.44"},  {61, 1000, " 18.61"},   {139, 1000, " 18.61"}, {140, 1000, " 74.44"},
        {141, 1000, "  9.31"}, {259, 1000, "  9.31"},  {260, 1000, " 74.44"}, {500, 1000, " 74.44"},
        {501, 1000, "  2.33"}, {0, 100000, "7444.44"},  // wider than six when it must be
    };
    ShowSendScreen("F");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.average);
        CpsAverage = c.average;
        EstimatePending = true;
        EstimateTime(c.blocks);
        EXPECT_FALSE(EstimatePending);
        EXPECT_EQ(NumText, c.shown);
        EXPECT_EQ(At(17, 4, static_cast<int>(NumText.size())), c.shown);
    }
}

}  // namespace
