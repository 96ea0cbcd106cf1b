// Temporary stand-ins so that the tree links while the virtual PC is built; each moves
// to its own file as it becomes real.
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "platform/program.h"

#include <cstdlib>

// Answers each call on the virtual PC at once with a fixed result and drops what is written, so
// nothing set through one function can be read back through another. Only the heap calls and the
// two ways to end the program do real work, through the C library. A port reads 0xFF, as one with
// nothing behind it does: in a line status register that has bit 0x20 set, so a wait for THR empty
// ends on its first read.
uint8_t PortIn(uint16_t) { return 0xFF; }
void PortOut(uint16_t, uint8_t) {}
InterruptVector GetIntVec(uint8_t) { return {}; }
void SetIntVec(uint8_t, InterruptVector) {}
// Both address words are 0 for every handler, so two vectors differ only in Handler, which the
// defaulted comparison includes.
InterruptVector VectorFor(InterruptHandler h) { return {h, 0, 0}; }
void DisableInterrupts() {}
void EnableInterrupts() {}
bool InterruptsEnabled() { return true; }

uint8_t MemB(uint16_t, uint16_t) { return 0; }
uint16_t MemW(uint16_t, uint16_t) { return 0; }
uint32_t MemL(uint16_t, uint16_t) { return 0; }
void SetMemB(uint16_t, uint16_t, uint8_t) {}
void SetMemW(uint16_t, uint16_t, uint16_t) {}
void MoveFromMem(uint16_t, uint16_t, void*, size_t) {}
void MoveToMem(const void*, uint16_t, uint16_t, size_t) {}
void Intr(uint8_t, Registers&) {}

bool DirectVideo = true;
bool CheckBreak = true;
bool CheckSnow = false;
void DetectVideo() {}
void Window(uint8_t, uint8_t, uint8_t, uint8_t) {}
uint8_t WindowLeft() { return 1; }
uint8_t WindowTop() { return 1; }
uint8_t WindowRight() { return 80; }
uint8_t WindowBottom() { return 25; }
void GotoXY(uint8_t, uint8_t) {}
uint8_t WhereX() { return 1; }
uint8_t WhereY() { return 1; }
void TextColor(uint8_t) {}
void TextBackground(uint8_t) {}
uint8_t GetTextAttr() { return 7; }
void SetTextAttr(uint8_t) {}
void ClrScr() {}
void Write(std::string_view) {}
void Write(char) {}
void WriteLn(std::string_view) {}
void WriteLn() {}
bool KeyPressed() { return false; }
char ReadKey() { return 0; }
void Delay(uint16_t) {}
void Sound(uint16_t) {}
void NoSound() {}

// A failed malloc reaches the caller as null; no run-time error is raised here.
void* GetMem(size_t size) { return std::malloc(size); }
void FreeMem(void* block, size_t) { std::free(block); }
// 640 * 1024, and it does not fall as blocks are taken.
size_t MaxAvail() { return 655360; }

uint16_t FileOpen(RecordFile&, std::string_view, uint16_t, bool) { return 2; }
uint16_t FileCreate(RecordFile&, std::string_view, uint16_t) { return 5; }
uint16_t FileSizeRecords(RecordFile&, int32_t&) { return 103; }
uint16_t FileSeek(RecordFile&, int32_t) { return 103; }
// The count is cleared as well, so a caller that adds it to a total before testing the result adds
// 0.
uint16_t BlockRead(RecordFile&, void*, uint16_t, uint16_t& moved) { moved = 0; return 103; }
uint16_t BlockWrite(RecordFile&, const void*, uint16_t, uint16_t& moved) { moved = 0; return 103; }
uint16_t FileClose(RecordFile&) { return 103; }
uint16_t FileErase(RecordFile&) { return 2; }
uint16_t TextTestOpen(std::string_view) { return 2; }
uint16_t TextCreate(TextFile&, std::string_view) { return 5; }
uint16_t TextAppend(TextFile&, std::string_view) { return 5; }
uint16_t TextWriteLine(TextFile&, std::string_view) { return 103; }
uint16_t TextClose(TextFile&) { return 103; }

ExitActionProc ExitAction = nullptr;
bool RunErrorPending = false;
uint16_t RunErrorCode = 0;
CodeLocation RunErrorLocation;
int ParamCount() { return 0; }
std::string ParamStr(int) { return ""; }
void Halt(int code) { std::exit(code); }
// The code becomes the exit status directly, and RunErrorPending stays false. A POSIX parent sees
// only the low 8 bits, which hold HeapOverflow (203) and UserBreak (255) unchanged.
void RunError(uint16_t code) { std::exit(code); }

namespace platform {
std::atomic<int> PendingBreakSignal{0};
void Install(const Wiring&) {}
void ResetMachine() {}
void Service() {}
void SetParams(int, const char* const*) {}
// Two bytes a cell, 4000 in all; static storage starts zeroed and keeps the pointer from VideoPage
// valid until the program ends.
static uint8_t page[80 * 25 * 2];
const uint8_t* VideoPage() { return page; }
uint8_t VideoMode() { return 3; }
void SetVideoMode(uint8_t) {}
int CursorColumn() { return 0; }
int CursorRow() { return 0; }
void SetHeapLimit(size_t) {}
void SetDiskFree(int64_t) {}
void FailNext(FileOp, uint16_t) {}
uint64_t BlockReadCalls() { return 0; }
UartState UartAt(int) { return {}; }
// Binary 1011 1000: a set bit masks its IRQ, so 3, 4, 5 and 7 are held back.
uint8_t PicMask() { return 0xB8; }
uint8_t PicInService() { return 0; }
static std::vector<PortAccess> trace;
void StartPortTrace() {}
void StopPortTrace() {}
const std::vector<PortAccess>& PortTrace() { return trace; }
}  // namespace platform
