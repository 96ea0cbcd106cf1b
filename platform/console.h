// The text console of the virtual PC.
//
// Principles of operation. The console writes into text-mode video memory (bios.h)
// inside its current text window, a rectangle of the 80x25 screen. Coordinates given
// to and returned by GotoXY, WhereX and WhereY are 1-based and relative to the current
// window; Window's corners are 1-based screen coordinates. Writing a character puts it
// at the cursor in the current attribute and advances the cursor; past the window's
// right edge the output wraps to the start of the next line, and below the window's
// last line the window's contents scroll up by one line. CR returns to column 1, LF
// moves down a line (scrolling at the bottom), BEL sounds the speaker, BS moves back.
//
// The cursor is the BIOS's (Intr 0x10 function 0x02 moves the same cursor), so console
// output continues wherever the window unit placed it; a cursor outside the window is
// pulled to its nearest edge before a write. Writing into the last column wraps at
// once. A Window that does not fit the screen and a GotoXY outside the window are
// ignored. With CheckBreak on, a Ctrl-C that ReadKey takes ends the program through
// RunError(RunErrorCodes::UserBreak).
//
// Delay is an entry point of the virtual PC: interrupts are taken during it. A pause of
// 1 ms ends early when a byte arrives on a serial line, like a CPU halted until the
// next interrupt; longer pauses always last their whole length.
//
// Every operation here that writes to the screen is a console write; a failure of the
// host terminal under it is a fatal run-time error.
#pragma once

#include <cstdint>
#include <string_view>

namespace Colour {
inline constexpr uint8_t Black = 0;
inline constexpr uint8_t Blue = 1;
inline constexpr uint8_t Green = 2;
inline constexpr uint8_t Cyan = 3;
inline constexpr uint8_t Red = 4;
inline constexpr uint8_t Magenta = 5;
inline constexpr uint8_t Brown = 6;
inline constexpr uint8_t LightGray = 7;
inline constexpr uint8_t DarkGray = 8;
inline constexpr uint8_t Yellow = 14;
inline constexpr uint8_t White = 15;
inline constexpr uint8_t Blink = 128;
}  // namespace Colour

// Re-detect the video adapter, mode and screen size (from the BIOS data) and reset the
// text window to the whole screen.
void DetectVideo();

// When true, output is written straight into video memory; when false it goes through
// the video BIOS. The host wiring reads it: false turns full-screen drawing off.
extern bool DirectVideo;
// When true, Ctrl-Break (and Ctrl-C) ends the program; when false they are ordinary keys.
extern bool CheckBreak;
// When true, each write to video memory waits for the display's retrace.
extern bool CheckSnow;

void Window(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);  // homes the cursor
uint8_t WindowLeft();                                         // current window, 1-based screen coordinates
uint8_t WindowTop();
uint8_t WindowRight();
uint8_t WindowBottom();

void GotoXY(uint8_t x, uint8_t y);
uint8_t WhereX();
uint8_t WhereY();

void TextColor(uint8_t colour);       // bits 0-3 (and 7, blink) of the attribute
void TextBackground(uint8_t colour);  // bits 4-6 of the attribute
uint8_t GetTextAttr();
void SetTextAttr(uint8_t attribute);

void ClrScr();  // clears the current window in the current attribute, homes the cursor

void Write(std::string_view text);
void Write(char c);
void WriteLn(std::string_view text);
void WriteLn();

// True when the screen is not shown as a screen but its changed rows are printed as
// plain lines (a log, a pipe, /B): a text written over a longer one then reads as one
// line with the longer one's tail, which a drawn screen shows as cells a user reads past.
bool ScreenAsLines();

bool KeyPressed();
char ReadKey();  // waits for a key; 24 is Ctrl-X
// The last key ReadKey returned was the Ctrl-C that a SIGINT brought (a script's kill
// -INT), not one typed: a summary can name what the user did.
bool KeyFromSignal();

void Delay(uint16_t milliseconds);
void Sound(uint16_t hertz);
void NoSound();
