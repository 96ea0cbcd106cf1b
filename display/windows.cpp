// Temporary stand-in; replaced by the window unit.
#include "display/windows.h"

bool WindInitDone = false;
uint8_t WindFrameFg = 14;
uint8_t WindFrameBg = 4;
uint8_t WindTextFg = 0;
uint8_t WindTextBg = 3;
bool WindLowMemory = false;
WindEntry WindStack[2];
uint8_t WindScreenCols = 80;
uint8_t WindScreenRows = 25;
int8_t WindDepth = 0;
uint16_t WindVideoSeg = 0xB800;
uint8_t WindLeft = 0;
uint8_t WindTop = 0;
void WindInit() { WindInitDone = true; }
void WindOpen(uint8_t, uint8_t, uint8_t, uint8_t) {}
void WindClose() {}
void WindSet(uint8_t, uint8_t, uint8_t, uint8_t) {}
void WindGotoXY(uint8_t, uint8_t) {}
void WindFrame(uint8_t, uint8_t, uint8_t, uint8_t) {}
uint8_t* WindSave(uint8_t, uint8_t, uint8_t, uint8_t) { return nullptr; }
void WindRestore(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t*) {}
void WindBeep() {}
void WindResetForTest() {}
