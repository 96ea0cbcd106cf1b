// The pop-up window unit: a framed rectangle over the text screen that keeps a copy of
// the cells it covers, makes its interior the console's text window, and puts screen,
// cursor and attribute back when it is closed.
//
// WindInit once at start-up; then WindOpen and WindClose alternate. One window can be
// open at a time: a second WindOpen, or one with less than 4096 bytes of largest free
// heap block, beeps and opens nothing (WindLowMemory), and the caller's writes land in
// the console window that is current. WindClose with no window open does nothing.
// WindOpen before WindInit writes "WindInit was NOT run yet!!!" and halts with code 0.
//
// The saved block holds the cells under the frame exactly as video memory holds them
// (character, attribute), row after row. Video memory is page 0 of segment 0xB000 in
// mode 7 and of 0xB800 in every other mode. Corners are 1-based screen coordinates;
// the caller passes a frame with at least one interior cell (unchecked).
//
// The screen's size is taken at each WindOpen made while no window is open, from the
// video BIOS (columns with the mode; rows from 0040:0084, 25 where that byte is 0), so a
// close always gives back the whole screen as the console window, and the cursor to the
// screen cell it stood on, whatever console window was current at the open.
#pragma once

#include <cstdint>

struct WindEntry {
    uint8_t X1 = 0;
    uint8_t Y1 = 0;
    uint8_t X2 = 0;
    uint8_t Y2 = 0;
    uint8_t* SaveBlock = nullptr;  // owned from WindOpen to WindClose
    uint8_t CurX = 1;              // cursor at the open, 1-based screen column
    uint8_t CurY = 1;              // and row
    uint8_t Attr = 0;              // text attribute at the open
};

extern bool WindInitDone;
extern uint8_t WindFrameFg;
extern uint8_t WindFrameBg;
extern uint8_t WindTextFg;
extern uint8_t WindTextBg;
extern bool WindLowMemory;
extern WindEntry WindStack[2];
extern uint8_t WindScreenCols;
extern uint8_t WindScreenRows;
extern int8_t WindDepth;
extern uint16_t WindVideoSeg;
extern uint8_t WindLeft;
extern uint8_t WindTop;

inline constexpr uint16_t WindMinHeap = 4096;

void WindInit();
void WindOpen(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void WindClose();

// Internal operations, reachable for tests.
void WindSet(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void WindGotoXY(uint8_t x, uint8_t y);
void WindFrame(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
uint8_t* WindSave(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void WindRestore(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, uint8_t* saveBlock);
void WindBeep();

// Put the unit back in its load-time state (tests); an open window's saved block is
// released, not restored.
void WindResetForTest();
