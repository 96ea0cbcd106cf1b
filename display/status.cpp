// The send and receive status screens and the throughput meter: see status.h.
#include "display/status.h"

#include <cmath>
#include <cstdio>

#include "display/windows.h"
#include "platform/bios.h"
#include "platform/console.h"

namespace {

namespace Layout {
inline constexpr uint8_t ValueColumn = 17;  // every value starts here; labels end in 15
inline constexpr size_t MaxText = 40;       // longer texts are cut, never refused
inline constexpr size_t LastErrorWipe = 24;
inline constexpr uint8_t InteriorWidth = 43;  // both windows' columns inside the frame
// The average is a 16-bit value, at most five digits.
inline constexpr size_t CpsWidth = 5;
}  // namespace Layout

namespace SendWindow {
inline constexpr uint8_t X1 = 18, Y1 = 5, X2 = 62, Y2 = 21;
}
namespace RecvWindow {
inline constexpr uint8_t X1 = 18, Y1 = 5, X2 = 62, Y2 = 16;
}

namespace Meter {
inline constexpr int BlocksPerSample = 8;    // 8 blocks of 128 bytes: one kilobyte
inline constexpr double TickWrap = 65536.0;  // only the low 16 bits of the count are read
// A block costs about 134 characters on the line (128 data bytes, header, check bytes
// and the reply) of 10 bits each; divided by 60 s, blocks times this over the line
// speed in baud gives the send time in minutes.
inline constexpr double LineBitsPerBlockMinute = 22.3333333;
}  // namespace Meter

struct Label {
    uint8_t column;
    uint8_t line;
    const char* text;
};

constexpr Label SendLabels[] = {
    {10, 3, "Mode - Trying KESTREL"},
    {4, 4, "Total time - NA"},
    {2, 5, "Total Blocks -"},
    {10, 6, "Sent -"},
    {9, 7, "ACK'd -"},
    {6, 8, "Last NAK -"},
    {9, 9, "X-Off - No"},
    {8, 10, "Window - 0"},
    {8, 11, "Errors -"},
    {4, 12, "Last Error -"},
    {8, 13, "CPSAve -"},
    {11, 15, "Press ^X to abort transfer."},
};

constexpr Label RecvLabels[] = {
    {10, 3, "Mode -        "}, {6, 4, "Received -"}, {6, 5, "Last NAK -"},       {4, 6, "Last Error -"},
    {8, 7, "Errors -"},        {8, 8, "CPSAve -"},   {8, 9, "Press ^X to quit"},
};

std::string_view Cut(std::string_view text) { return text.substr(0, Layout::MaxText); }

// The file name as the window shows it. A name of up to 40 characters is shown as it
// always was; a longer one as its end, which names the file, in the room the File line
// has before the window's edge (from column 17 to 43).
std::string ShownName(std::string_view name) {
    constexpr size_t NameRoom = 27;
    constexpr std::string_view Elided = "...";
    if (name.size() <= Layout::MaxText) return std::string(name);
    return std::string(Elided) + std::string(name.substr(name.size() - (NameRoom - Elided.size())));
}

bool ConsoleControl(char c) {
    // The four bytes the console acts on instead of showing.
    return c == '\a' || c == '\b' || c == '\n' || c == '\r';
}

// Writes text at the cursor through the console, so it wraps at the window's edge like
// any console output, but shows every byte as its glyph: a name from the command line
// that holds a CR, LF, BS or BEL must not move the cursor, beep or break the layout.
// Such a byte is written as a blank (which advances and wraps the cursor) and its glyph
// is then put into the cell the blank took.
void WriteGlyphs(std::string_view text) {
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!ConsoleControl(text[i])) continue;
        Write(text.substr(from, i - from));
        const unsigned column = WindowLeft() + WhereX() - 1u;
        unsigned row = WindowTop() + WhereY() - 1u;
        // The window's last cell: the blank makes the console scroll, taking it up a line.
        const bool scrolls = column == WindowRight() && row == WindowBottom();
        Write(' ');
        if (scrolls && row > WindowTop()) --row;
        const auto offset = static_cast<uint16_t>(((row - 1) * WindScreenCols + (column - 1)) * 2);
        SetMemB(WindVideoSeg, offset, static_cast<uint8_t>(text[i]));
        from = i + 1;
    }
    Write(text.substr(from));
}

void WriteAt(uint8_t column, uint8_t line, std::string_view text) {
    GotoXY(column, line);
    WriteGlyphs(text);
}

// The labels of the screen last drawn, for plain lines.
const Label* shownLabels = nullptr;
size_t shownLabelCount = 0;

// A value at column 17, as the window shows it: over whatever stood there before. When
// the screen goes out as plain lines, each changed line is printed whole, so the tail of
// a longer earlier text (or a diagnostic written over the label) would read as words of
// the new one: there the line is blanked and its label written again first, unless the
// text stands for the whole line. The drawn window is left exactly as it was.
void WriteValue(uint8_t line, std::string_view text, bool wholeLine = false) {
    if (ScreenAsLines()) {
        WriteAt(1, line, std::string(Layout::InteriorWidth, ' '));
        for (size_t i = 0; i < shownLabelCount && !wholeLine; ++i) {
            const Label& l = shownLabels[i];
            if (l.line != line || l.column >= Layout::ValueColumn) continue;
            WriteAt(l.column, line, std::string_view(l.text).substr(0, Layout::ValueColumn - 1 - l.column));
        }
    }
    WriteAt(Layout::ValueColumn, line, Cut(text));
}

// The width a counter of a field has on a plain line: block numbers 4, the error count
// 3, as the window mostly shows them; 0 for a field that is no counter.
int PlainCounterWidth(bool sending, uint8_t n) {
    if (n == (sending ? SendFields::Errors : RecvFields::Errors)) return 3;
    if (sending) {
        return n == SendFields::TotalBlocks || n == SendFields::Sent || n == SendFields::Acked ||
                       n == SendFields::LastNak
                   ? 4
                   : 0;
    }
    return n == RecvFields::Received || n == RecvFields::LastNak ? 4 : 0;
}

// A counter as a plain line gives it. The window writes some counters in other widths
// (the receive screen's Last NAK in 6, the send screen's error count reset to a bare 0),
// which there only keeps the columns of what stood before; a log read line by line, or
// the sender's and the receiver's side by side, reads best with every count alike.
std::string PlainCounter(bool sending, uint8_t n, std::string_view text) {
    const int width = PlainCounterWidth(sending, n);
    const size_t digits = text.find_first_not_of(' ');
    if (width == 0 || digits == std::string_view::npos) return std::string(text);
    const std::string_view number = text.substr(digits);
    if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::string(text);
    }
    return RightAligned(std::stoll(std::string(number)), width);
}

// The average is written left-aligned; blanks after it wipe the digits of a longer
// earlier average, which would otherwise stand behind it as a wrong figure.
void ShowAverage(uint8_t line) {
    std::string text = std::to_string(CpsAverage);
    text.resize(Layout::CpsWidth, ' ');
    WriteAt(Layout::ValueColumn, line, text);
}

uint16_t TickCount() { return static_cast<uint16_t>(BiosTicks() & 0xFFFF); }

// Line speed the average most likely comes from, for the send-time estimate.
int LineSpeed(uint16_t average) {
    if (average >= 61 && average <= 139) return 1200;
    if (average >= 141 && average <= 259) return 2400;
    if (average >= 501) return 9600;
    return 300;
}

}  // namespace

std::string NumText;
double StartTicks = 0;
uint16_t CpsSample = 0;
int64_t CpsTotal = 0;
uint16_t CpsAverage = 0;
int32_t KBCount = 0;
bool EstimatePending = true;
const std::string VersionText = "1.08 02-NOV-92 ";

static void DrawScreen(const std::string& name, const Label* labels, size_t count) {
    GotoXY(4, 1);
    WriteGlyphs("KESTREL ");
    WriteGlyphs(VersionText);
    WriteGlyphs("Protocol Driver");
    GotoXY(10, 2);
    WriteGlyphs("File - ");
    WriteGlyphs(ShownName(name));
    for (size_t i = 0; i < count; ++i) WriteAt(labels[i].column, labels[i].line, labels[i].text);
    shownLabels = labels;
    shownLabelCount = count;
}

void ShowSendScreen(const std::string& name) {
    WindOpen(SendWindow::X1, SendWindow::Y1, SendWindow::X2, SendWindow::Y2);
    DrawScreen(name, SendLabels, std::size(SendLabels));
}

void ShowRecvScreen(const std::string& name) {
    WindOpen(RecvWindow::X1, RecvWindow::Y1, RecvWindow::X2, RecvWindow::Y2);
    DrawScreen(name, RecvLabels, std::size(RecvLabels));
}

void WriteStatusLine(uint8_t line, std::string_view text) { WriteValue(line, text); }

void RecvNotice(std::string_view text) {
    const Label& press = RecvLabels[std::size(RecvLabels) - 1];
    if (ScreenAsLines()) WriteAt(1, press.line, std::string(Layout::InteriorWidth, ' '));
    // Over the whole of "Press ^X to quit", which no longer holds, and of an earlier
    // notice: up to the column before the frame.
    const size_t room = Layout::InteriorWidth - press.column;
    std::string shown(Cut(text).substr(0, room));
    shown.resize(room, ' ');
    WriteAt(press.column, press.line, shown);
}

void ShowBatchLine(std::string_view text) {
    // The one line of each screen that no label takes: the receive screen's last, the
    // send screen's above its ^X line.
    constexpr uint8_t LabelColumn = 9;
    const uint8_t line = shownLabels == RecvLabels ? 10 : 14;
    if (ScreenAsLines()) WriteAt(1, line, std::string(Layout::InteriorWidth, ' '));
    WriteAt(LabelColumn, line, "Batch - " + std::string(Cut(text)));
}

void SendField(uint8_t n, std::string_view text) {
    const uint8_t line = FieldLine(n);
    if (n == SendFields::LastError) {
        // The one line that is wiped first: error texts differ in length and follow
        // each other, and a leftover tail would read as part of the new message.
        WriteAt(Layout::ValueColumn, line, std::string(Layout::LastErrorWipe, ' '));
    }
    WriteValue(line, ScreenAsLines() ? PlainCounter(true, n, text) : std::string(text));
}

void SendAcked(std::string_view text, int32_t acked, int32_t totalBlocks) {
    SendField(SendFields::Acked, text);
    // A sample each time the count passes a kilobyte, as on the receive screen: a reply
    // that acknowledges several blocks may pass the mark without landing on it, and a
    // count that goes back (a claim dropped) must not take the same kilobyte twice.
    // Eight blocks of 128 bytes are a kilobyte; divided first so that a count near 2^31
    // blocks cannot overflow.
    if (acked / Meter::BlocksPerSample > KBCount) {
        KBCount = acked / Meter::BlocksPerSample;
        UpdateCps();
        ShowAverage(FieldLine(SendFields::CpsAverage));
        if (EstimatePending) EstimateTime(totalBlocks);
        StartTimer();
    }
}

void RecvField(uint8_t n, std::string_view text) {
    // A status message takes the place of the "Press ^X to quit" line.
    WriteValue(FieldLine(n), ScreenAsLines() ? PlainCounter(false, n, text) : std::string(text),
               n == RecvFields::Status);
}

void RecvReceived(std::string_view text, int32_t received) {
    RecvField(RecvFields::Received, text);
    // A sample each time the count passes a kilobyte: a 1K packet adds 8 blocks at
    // once and may pass the mark without landing on it.
    if (received / Meter::BlocksPerSample > KBCount) {
        KBCount = received / Meter::BlocksPerSample;
        UpdateCps();
        ShowAverage(FieldLine(RecvFields::CpsAverage));
        StartTimer();
    }
}

void RecvErrorShown(std::string_view text, int64_t nextBlock, int16_t errors) {
    RecvField(RecvFields::LastError, text);
    NumText = RightAligned(nextBlock, 6);
    RecvField(RecvFields::LastNak, NumText);
    NumText = RightAligned(errors, 3);
    RecvField(RecvFields::Errors, NumText);
}

void StartTimer() { StartTicks = TickCount(); }

void UpdateCps() {
    double now = TickCount();
    if (now < StartTicks) now += Meter::TickWrap;  // the 16-bit count has wrapped once
    double seconds = (now - StartTicks) * 100.0 / TicksPer100s;
    if (seconds == 0.0) seconds = 1.0;  // no tick has passed yet
    // std::round takes halves away from zero; the largest sample (one tick) is 18637.
    CpsSample = static_cast<uint16_t>(static_cast<int64_t>(std::round(SampleBytes / seconds)));
    CpsTotal += CpsSample;
    CpsAverage = static_cast<uint16_t>(CpsTotal / KBCount);
}

void EstimateTime(int32_t totalBlocks) {
    EstimatePending = false;
    const double estimate =
        static_cast<double>(totalBlocks) * Meter::LineBitsPerBlockMinute / LineSpeed(CpsAverage);
    char text[48] = {};
    std::snprintf(text, sizeof text, "%6.2f", estimate);
    NumText = text;
    SendField(SendFields::TotalTime, NumText);
}

std::string RightAligned(int64_t value, int width) {
    std::string s = std::to_string(value);
    if (s.size() < static_cast<size_t>(width)) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
    return s;
}

void ResetMeter() {
    StartTicks = 0;
    CpsSample = 0;
    CpsTotal = 0;
    CpsAverage = 0;
    KBCount = 0;
    EstimatePending = true;
}

void StatusResetForTest() {
    NumText.clear();
    ResetMeter();
}
