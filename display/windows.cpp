// The pop-up window unit: see windows.h for the contract.
//
// The frame goes through the console's character output, so it lands in the frame
// attribute wherever the BIOS cursor stands; the cells under the frame are copied to
// and from video memory directly, one block move per row, because that is the cheap
// way to put a whole rectangle back exactly as it was (characters and attributes).
#include "display/windows.h"

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/heap.h"
#include "platform/program.h"

namespace {

namespace Box {  // code page 437 double-line box-drawing characters
inline constexpr char TopLeft = static_cast<char>(201);
inline constexpr char Horizontal = static_cast<char>(205);
inline constexpr char TopRight = static_cast<char>(187);
inline constexpr char Vertical = static_cast<char>(186);
inline constexpr char BottomLeft = static_cast<char>(200);
inline constexpr char BottomRight = static_cast<char>(188);
}  // namespace Box

namespace VideoBios {
inline constexpr uint8_t Interrupt = 0x10;
inline constexpr uint8_t SetCursor = 0x02;
inline constexpr uint8_t GetMode = 0x0F;
}  // namespace VideoBios

// BIOS data byte with the number of text rows less one (EGA and later adapters).
inline constexpr uint16_t RowsByte = 0x0084;
inline constexpr uint8_t StandardRows = 25;

namespace VideoModes {
inline constexpr uint8_t MonoText = 7;  // every other mode uses the colour page (0 to 3 are its text modes)
}  // namespace VideoModes

// The low-memory warning: three short tones, low after high, so it is heard as an alarm.
namespace BeepTone {
inline constexpr uint16_t First = 200;
inline constexpr uint16_t Second = 350;
inline constexpr uint16_t Third = 100;
inline constexpr uint16_t LengthMs = 100;
}  // namespace BeepTone

// Offset of a 1-based screen cell in text page 0, two bytes per cell.
uint16_t CellOffset(uint8_t column, uint8_t row) {
    return static_cast<uint16_t>(((row - 1) * WindScreenCols + (column - 1)) * 2);
}

// Bytes of one saved row. Computed wide rather than in 8 bits: a row can then never be
// cut short, whatever the width (the program's windows are 45 columns).
size_t RowBytes(uint8_t x1, uint8_t x2) { return (static_cast<size_t>(x2) - x1 + 1) * 2; }

size_t BlockBytes(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    return RowBytes(x1, x2) * (static_cast<size_t>(y2) - y1 + 1);
}

// Columns of the current text mode, as the video BIOS reports them with the mode.
uint8_t ScreenColumns() {
    Registers regs;
    regs.SetAH(VideoBios::GetMode);
    Intr(VideoBios::Interrupt, regs);
    return regs.AH() != 0 ? regs.AH() : WindowRight();
}

// Rows of the text screen: the BIOS keeps rows - 1 at 0040:0084 on adapters that can
// show more than 25; where that byte is absent (0) the screen has the standard 25.
uint8_t ScreenRows() {
    const uint8_t lastRow = MemB(BiosData::Segment, RowsByte);
    return lastRow != 0 ? static_cast<uint8_t>(lastRow + 1) : StandardRows;
}

}  // namespace

// Load-time values. WindInitDone is false until WindInit runs; the others are the
// values WindInit gives, so that a unit reset for a test starts from a known state.
bool WindInitDone = false;
uint8_t WindFrameFg = Colour::Yellow;
uint8_t WindFrameBg = Colour::Red;
uint8_t WindTextFg = Colour::Black;
uint8_t WindTextBg = Colour::Cyan;
bool WindLowMemory = false;
WindEntry WindStack[2];
uint8_t WindScreenCols = 80;
uint8_t WindScreenRows = 25;
int8_t WindDepth = 0;
uint16_t WindVideoSeg = VideoSeg::Colour;
uint8_t WindLeft = 0;
uint8_t WindTop = 0;

void WindInit() {
    WindDepth = 0;
    WindLowMemory = false;
    WindFrameFg = Colour::Yellow;
    WindFrameBg = Colour::Red;
    WindTextFg = Colour::Black;
    WindTextBg = Colour::Cyan;
    WindInitDone = true;

    Registers regs;
    regs.SetAH(VideoBios::GetMode);
    Intr(VideoBios::Interrupt, regs);
    const uint8_t mode = regs.AL();
    // A graphics or unknown mode has no text page of its own; the colour page is where
    // an adapter that can show text at all keeps it, so the saves stay inside video
    // memory instead of wherever an unset segment would point.
    WindVideoSeg = (mode == VideoModes::MonoText) ? VideoSeg::Mono : VideoSeg::Colour;
}

void WindSet(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    // Remembered even when the console refuses the window, so WindGotoXY stays in step
    // with what the caller asked for.
    WindLeft = static_cast<uint8_t>(x1 - 1);
    WindTop = static_cast<uint8_t>(y1 - 1);
    Window(x1, y1, x2, y2);
}

void WindGotoXY(uint8_t x, uint8_t y) {
    // The BIOS cursor is the console's cursor, so the next character output continues
    // here. Coordinates are 0-based screen cells, computed in 8 bits as the BIOS takes them.
    Registers regs;
    regs.SetAH(VideoBios::SetCursor);
    regs.SetBH(0);  // page 0
    regs.SetDL(static_cast<uint8_t>(x - 1 + WindLeft));
    regs.SetDH(static_cast<uint8_t>(y - 1 + WindTop));
    Intr(VideoBios::Interrupt, regs);
}

void WindFrame(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    const uint8_t kept = GetTextAttr();
    SetTextAttr(static_cast<uint8_t>(WindFrameBg * 16 + WindFrameFg));

    WindGotoXY(x1, y1);
    Write(Box::TopLeft);
    for (int x = x1 + 1; x <= x2 - 1; ++x) Write(Box::Horizontal);
    Write(Box::TopRight);

    for (int y = y1 + 1; y <= y2 - 1; ++y) {
        WindGotoXY(x1, static_cast<uint8_t>(y));
        Write(Box::Vertical);
        WindGotoXY(x2, static_cast<uint8_t>(y));
        Write(Box::Vertical);
    }

    WindGotoXY(x1, y2);
    Write(Box::BottomLeft);
    for (int x = x1 + 1; x <= x2 - 1; ++x) Write(Box::Horizontal);
    Write(Box::BottomRight);

    SetTextAttr(kept);
}

uint8_t* WindSave(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    const size_t rowBytes = RowBytes(x1, x2);
    auto* block = static_cast<uint8_t*>(GetMem(BlockBytes(x1, y1, x2, y2)));
    uint8_t* at = block;
    for (int row = y1; row <= y2; ++row) {
        MoveFromMem(WindVideoSeg, CellOffset(x1, static_cast<uint8_t>(row)), at, rowBytes);
        at += rowBytes;
    }
    return block;
}

void WindRestore(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, uint8_t* saveBlock) {
    const size_t rowBytes = RowBytes(x1, x2);
    const uint8_t* at = saveBlock;
    for (int row = y1; row <= y2; ++row) {
        MoveToMem(at, WindVideoSeg, CellOffset(x1, static_cast<uint8_t>(row)), rowBytes);
        at += rowBytes;
    }
}

void WindBeep() {
    Sound(BeepTone::First);
    Delay(BeepTone::LengthMs);
    Sound(BeepTone::Second);
    Delay(BeepTone::LengthMs);
    Sound(BeepTone::Third);
    Delay(BeepTone::LengthMs);
    NoSound();
}

// The screen's own size, from the video BIOS, not the console window's corner: a caller
// whose console window is smaller than the screen would otherwise get the wrong row
// length in video memory (the save and restore would miss the cells under the frame) and
// a smaller console window back after the close. At start-up both are the same.
static void TakeScreenSize() {
    WindScreenCols = ScreenColumns();
    WindScreenRows = ScreenRows();
    WindEntry& base = WindStack[0];
    base.X1 = 0;
    base.Y1 = 0;
    base.X2 = static_cast<uint8_t>(WindScreenCols + 1);
    base.Y2 = static_cast<uint8_t>(WindScreenRows + 1);
}

void WindOpen(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    if (!WindInitDone) {
        // A guard for callers other than the program, which always initialises first:
        // an ordinary halt, not a run-time error.
        Write("WindInit was NOT run yet!!!");
        Halt(0);
    }

    if (WindDepth == 0) TakeScreenSize();

    // The stack has room for one window. A second open would overwrite the first one's
    // saved block (and lose the screen under it), so it is refused like a lack of heap:
    // the caller's texts then land in the window that is open.
    if (WindDepth >= 1 || MaxAvail() < WindMinHeap) {
        WindLowMemory = true;
        WindBeep();
        return;
    }

    uint8_t* saved = WindSave(x1, y1, x2, y2);
    WindLowMemory = false;

    WindDepth = static_cast<int8_t>(WindDepth + 1);
    WindEntry& entry = WindStack[WindDepth];
    entry.X1 = x1;
    entry.Y1 = y1;
    entry.X2 = x2;
    entry.Y2 = y2;
    entry.SaveBlock = saved;
    // The cursor as a whole-screen position: the close puts it back with the whole
    // screen as the console window, so it returns to the very cell it stood on.
    entry.CurX = static_cast<uint8_t>(WindowLeft() + WhereX() - 1);
    entry.CurY = static_cast<uint8_t>(WindowTop() + WhereY() - 1);
    entry.Attr = GetTextAttr();

    WindSet(1, 1, WindScreenCols, WindScreenRows);  // the frame may lie anywhere on screen
    WindFrame(x1, y1, x2, y2);
    WindSet(static_cast<uint8_t>(x1 + 1), static_cast<uint8_t>(y1 + 1), static_cast<uint8_t>(x2 - 1),
            static_cast<uint8_t>(y2 - 1));
    TextColor(WindTextFg);
    TextBackground(WindTextBg);
    ClrScr();
}

void WindClose() {
    if (WindDepth <= 0) return;

    WindEntry& closed = WindStack[WindDepth];
    WindRestore(closed.X1, closed.Y1, closed.X2, closed.Y2, closed.SaveBlock);
    FreeMem(closed.SaveBlock, BlockBytes(closed.X1, closed.Y1, closed.X2, closed.Y2));
    closed.SaveBlock = nullptr;
    // The attribute itself, not through the colour operations: blink and all come back.
    SetTextAttr(closed.Attr);

    WindDepth = static_cast<int8_t>(WindDepth - 1);
    const WindEntry& top = WindStack[WindDepth];
    WindSet(static_cast<uint8_t>(top.X1 + 1), static_cast<uint8_t>(top.Y1 + 1),
            static_cast<uint8_t>(top.X2 - 1), static_cast<uint8_t>(top.Y2 - 1));
    WindGotoXY(closed.CurX, closed.CurY);
}

void WindResetForTest() {
    // A window left open by a test gives its saved block back, so nothing leaks.
    for (WindEntry& entry : WindStack) {
        if (entry.SaveBlock != nullptr)
            FreeMem(entry.SaveBlock, BlockBytes(entry.X1, entry.Y1, entry.X2, entry.Y2));
    }
    WindInitDone = false;
    WindFrameFg = Colour::Yellow;
    WindFrameBg = Colour::Red;
    WindTextFg = Colour::Black;
    WindTextBg = Colour::Cyan;
    WindLowMemory = false;
    WindStack[0] = WindEntry{};
    WindStack[1] = WindEntry{};
    WindScreenCols = 80;
    WindScreenRows = 25;
    WindDepth = 0;
    WindVideoSeg = VideoSeg::Colour;
    WindLeft = 0;
    WindTop = 0;
}
