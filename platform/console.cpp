// The text console: window, cursor, attribute, writing with wrap and scroll, the
// keyboard, pauses and the speaker.
//
// The cursor is the BIOS's own (0040:0050), so output continues wherever Intr 0x10
// function 0x02 left it. Writes while the window is the whole screen are also line
// output (Screen::ConsoleText); anything else on the screen is drawing (Screen::Drawn).
//
// Pauses. Delay and ReadKey wait as the machine's pause policy has it (pause.cpp).
#include <string>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/internal.h"
#include "platform/program.h"

bool DirectVideo = true;
bool CheckBreak = true;
bool CheckSnow = false;

namespace platform::detail {

namespace {

constexpr uint16_t BellHertz = 800;
struct Console {
    uint8_t left = 0, top = 0, right = ScreenCols - 1, bottom = ScreenRows - 1;  // 0-based
    uint8_t attr = 0x07;
};

Console con;

bool WholeScreen() {
    return con.left == 0 && con.top == 0 && con.right == ScreenCols - 1 && con.bottom == ScreenRows - 1;
}

uint8_t* CellAt(int col, int row) { return VideoMemory() + (row * ScreenCols + col) * 2; }

void BlankRow(int row) {
    for (int c = con.left; c <= con.right; ++c) {
        uint8_t* cell = CellAt(c, row);
        cell[0] = ' ';
        cell[1] = con.attr;
    }
}

void ScrollUp() {
    for (int r = con.top; r < con.bottom; ++r) {
        for (int c = con.left; c <= con.right; ++c) {
            uint8_t* to = CellAt(c, r);
            const uint8_t* from = CellAt(c, r + 1);
            to[0] = from[0];
            to[1] = from[1];
        }
    }
    BlankRow(con.bottom);
}

// The cursor, pulled into the window: Intr 0x10 may have put it anywhere.
void ClampCursor(int& col, int& row) {
    if (col < con.left) col = con.left;
    if (col > con.right) col = con.right;
    if (row < con.top) row = con.top;
    if (row > con.bottom) row = con.bottom;
}

void LineFeed(int& row) {
    if (row < con.bottom)
        ++row;
    else
        ScrollUp();
}

void PutChars(std::string_view text) {
    int col = CursorCol(), row = CursorRowRef();
    ClampCursor(col, row);
    for (char ch : text) {
        auto c = static_cast<uint8_t>(ch);
        switch (c) {
            case '\r':
                col = con.left;
                break;
            case '\n':
                LineFeed(row);
                break;
            case 7:
                if (machine.wiring.screen) {
                    machine.wiring.screen->Tone(BellHertz);
                    machine.wiring.screen->Tone(0);
                }
                break;
            case 8:
                if (col > con.left) --col;
                break;
            default: {
                uint8_t* cell = CellAt(col, row);
                cell[0] = c;
                cell[1] = con.attr;
                // Past the right edge the output continues at the start of the next line.
                if (++col > con.right) {
                    col = con.left;
                    LineFeed(row);
                }
            }
        }
    }
    CursorCol() = static_cast<uint8_t>(col);
    CursorRowRef() = static_cast<uint8_t>(row);
}

void Output(std::string_view text) {
    PutChars(text);
    if (Screen* s = machine.wiring.screen) {
        if (!WholeScreen()) {
            s->Drawn();
        } else if (text.find('\a') == std::string_view::npos) {
            s->ConsoleText(text);
        } else {
            // The bell already rang through Tone; as text it would ring a second time.
            std::string shown(text);
            std::erase(shown, '\a');
            if (!shown.empty()) s->ConsoleText(shown);
        }
    }
}

}  // namespace

void Present() {
    if (machine.wiring.screen) machine.wiring.screen->Present(false);
}

void ResetConsole() {
    con = Console{};
    DirectVideo = true;
    CheckBreak = true;
    CheckSnow = false;
}

}  // namespace platform::detail

using namespace platform::detail;
using platform::Keyboard;

void DetectVideo() {
    con.left = 0;
    con.top = 0;
    con.right = platform::ScreenCols - 1;
    con.bottom = platform::ScreenRows - 1;
}

void Window(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    // A window that does not fit the screen, or is inside out, is ignored.
    if (x1 < 1 || y1 < 1 || x2 > platform::ScreenCols || y2 > platform::ScreenRows || x1 > x2 || y1 > y2)
        return;
    con.left = static_cast<uint8_t>(x1 - 1);
    con.top = static_cast<uint8_t>(y1 - 1);
    con.right = static_cast<uint8_t>(x2 - 1);
    con.bottom = static_cast<uint8_t>(y2 - 1);
    CursorCol() = con.left;
    CursorRowRef() = con.top;
    if (!WholeScreen()) NoteDrawn();
}

uint8_t WindowLeft() { return static_cast<uint8_t>(con.left + 1); }
uint8_t WindowTop() { return static_cast<uint8_t>(con.top + 1); }
uint8_t WindowRight() { return static_cast<uint8_t>(con.right + 1); }
uint8_t WindowBottom() { return static_cast<uint8_t>(con.bottom + 1); }

void GotoXY(uint8_t x, uint8_t y) {
    // Outside the window the call is ignored, as the cursor must stay inside it.
    if (x < 1 || y < 1 || con.left + x - 1 > con.right || con.top + y - 1 > con.bottom) return;
    CursorCol() = static_cast<uint8_t>(con.left + x - 1);
    CursorRowRef() = static_cast<uint8_t>(con.top + y - 1);
    NoteDrawn();
}

uint8_t WhereX() {
    int col = CursorCol(), row = CursorRowRef();
    ClampCursor(col, row);
    return static_cast<uint8_t>(col - con.left + 1);
}

uint8_t WhereY() {
    int col = CursorCol(), row = CursorRowRef();
    ClampCursor(col, row);
    return static_cast<uint8_t>(row - con.top + 1);
}

void TextColor(uint8_t colour) { con.attr = static_cast<uint8_t>((con.attr & 0x70) | (colour & 0x8F)); }
void TextBackground(uint8_t colour) {
    con.attr = static_cast<uint8_t>((con.attr & 0x8F) | ((colour & 0x07) << 4));
}
uint8_t GetTextAttr() { return con.attr; }
void SetTextAttr(uint8_t attribute) { con.attr = attribute; }

void ClrScr() {
    for (int r = con.top; r <= con.bottom; ++r) BlankRow(r);
    CursorCol() = con.left;
    CursorRowRef() = con.top;
    if (!WholeScreen()) NoteDrawn();
}

void Write(std::string_view text) { Output(text); }
void Write(char c) { Output(std::string_view(&c, 1)); }
void WriteLn(std::string_view text) {
    Output(text);
    Output("\r\n");
}
void WriteLn() { Output("\r\n"); }

bool KeyPressed() {
    platform::Service();
    CheckBreakSignal();
    Present();
    if (InterruptKeys > 0) return true;
    Keyboard* k = machine.wiring.keyboard;
    if (!k || !k->KeyWaiting()) return false;
    return true;
}

char ReadKey() {
    for (;;) {
        platform::Service();
        CheckBreakSignal();
        Present();
        Keyboard* k = machine.wiring.keyboard;
        if (InterruptKeys > 0 || (k && k->KeyWaiting())) {
            uint8_t key = CtrlCKey;
            InterruptKeyTaken = InterruptKeys > 0;
            if (InterruptKeys > 0) {
                --InterruptKeys;
            } else {
                key = k->TakeKey();
            }
            if (key == CtrlCKey && CheckBreak) RunError(RunErrorCodes::UserBreak);
            return static_cast<char>(key);
        }
        WaitForInput();
    }
}

bool KeyFromSignal() { return InterruptKeyTaken; }

void Delay(uint16_t milliseconds) { Pause(milliseconds); }

void Sound(uint16_t hertz) {
    if (machine.wiring.screen) machine.wiring.screen->Tone(hertz);
}
void NoSound() {
    if (machine.wiring.screen) machine.wiring.screen->Tone(0);
}

bool ScreenAsLines() { return machine.wiring.screen != nullptr && machine.wiring.screen->AsLines(); }
