// The PC's memory as the program reaches it: the BIOS data area at 0040, text page 0
// of video memory at B800 (colour) or B000 (monochrome), and the video BIOS.
//
// The tick count at 0040:006C is not stored: it is read from the machine's clock (1820
// ticks in 100 s, from power-on), so a reader sees time pass with the virtual clock on
// the bench and the real one on the host. The page exists at one segment only, the
// one the BIOS mode byte selects: mode 7 is the monochrome adapter at B000, every
// other mode the colour adapter at B800.
#include <cstring>

#include "platform/bios.h"
#include "platform/internal.h"

namespace platform::detail {

namespace {

constexpr uint32_t BiosDataBase = 0x400;
constexpr uint32_t BiosDataSize = 0x100;
constexpr uint32_t PageBytes = ScreenCols * ScreenRows * 2;
constexpr uint16_t CursorPage0 = 0x0050;  // column, then row, of page 0's cursor
constexpr uint16_t ScreenColumns = 0x004A;
constexpr uint16_t ScreenLastRow = 0x0084;
constexpr uint8_t MonoMode = 7;

uint8_t biosData[BiosDataSize]{};
uint8_t video[PageBytes]{};

uint32_t Linear(uint16_t segment, uint16_t offset) { return (static_cast<uint32_t>(segment) << 4) + offset; }

uint32_t VideoBase() {
    return static_cast<uint32_t>(biosData[BiosData::VideoMode] == MonoMode ? VideoSeg::Mono
                                                                           : VideoSeg::Colour)
           << 4;
}

uint32_t Ticks() {
    // As the PC's timer counts them; Now is in microseconds.
    return static_cast<uint32_t>(Now() * TicksPer100s / 100'000'000);
}

// A byte of the regions that exist, or null.
uint8_t* Cell(uint32_t linear) {
    if (linear >= BiosDataBase && linear < BiosDataBase + BiosDataSize)
        return &biosData[linear - BiosDataBase];
    uint32_t base = VideoBase();
    if (linear >= base && linear < base + PageBytes) return &video[linear - base];
    return nullptr;
}

bool IsTickCount(uint32_t linear) {
    uint32_t ticks = BiosDataBase + BiosData::TimerTicks;
    return linear >= ticks && linear < ticks + 4;
}

bool IsVideo(uint32_t linear) {
    uint32_t base = VideoBase();
    return linear >= base && linear < base + PageBytes;
}

uint8_t ReadByte(uint32_t linear) {
    if (IsTickCount(linear)) {
        uint32_t shift = (linear - (BiosDataBase + BiosData::TimerTicks)) * 8;
        return static_cast<uint8_t>(Ticks() >> shift);
    }
    uint8_t* cell = Cell(linear);
    return cell ? *cell : 0;
}

void WriteByte(uint32_t linear, uint8_t value) {
    if (IsTickCount(linear)) return;  // the count runs from the clock
    if (uint8_t* cell = Cell(linear)) *cell = value;
}

}  // namespace

uint8_t& CursorCol() { return biosData[CursorPage0]; }
uint8_t& CursorRowRef() { return biosData[CursorPage0 + 1]; }
uint8_t* VideoMemory() { return video; }

void NoteDrawn() {
    if (machine.wiring.screen) machine.wiring.screen->Drawn();
}

void ResetMemory() {
    std::memset(biosData, 0, sizeof biosData);
    biosData[BiosData::VideoMode] = 3;
    biosData[ScreenColumns] = ScreenCols;
    biosData[ScreenLastRow] = ScreenRows - 1;
    for (uint32_t i = 0; i < PageBytes; i += 2) {
        video[i] = ' ';
        video[i + 1] = 0x07;
    }
}

}  // namespace platform::detail

using namespace platform::detail;
using platform::ScreenCols;
using platform::ScreenRows;

namespace platform {
const uint8_t* VideoPage() { return video; }
uint8_t VideoMode() { return biosData[BiosData::VideoMode]; }
void SetVideoMode(uint8_t mode) { biosData[BiosData::VideoMode] = mode; }
int CursorColumn() { return CursorCol(); }
int CursorRow() { return CursorRowRef(); }
}  // namespace platform

uint8_t MemB(uint16_t segment, uint16_t offset) {
    platform::Service();
    return ReadByte(Linear(segment, offset));
}

uint16_t MemW(uint16_t segment, uint16_t offset) {
    platform::Service();
    uint32_t a = Linear(segment, offset);
    return static_cast<uint16_t>(ReadByte(a) | (ReadByte(a + 1) << 8));
}

uint32_t MemL(uint16_t segment, uint16_t offset) {
    platform::Service();
    uint32_t a = Linear(segment, offset);
    // One clock reading for all four bytes, so a carry between them cannot tear.
    if (a == BiosDataBase + BiosData::TimerTicks) return Ticks();
    return static_cast<uint32_t>(ReadByte(a)) | (static_cast<uint32_t>(ReadByte(a + 1)) << 8) |
           (static_cast<uint32_t>(ReadByte(a + 2)) << 16) | (static_cast<uint32_t>(ReadByte(a + 3)) << 24);
}

void SetMemB(uint16_t segment, uint16_t offset, uint8_t value) {
    platform::Service();
    uint32_t a = Linear(segment, offset);
    WriteByte(a, value);
    if (IsVideo(a)) NoteDrawn();
}

void SetMemW(uint16_t segment, uint16_t offset, uint16_t value) {
    platform::Service();
    uint32_t a = Linear(segment, offset);
    WriteByte(a, static_cast<uint8_t>(value));
    WriteByte(a + 1, static_cast<uint8_t>(value >> 8));
    if (IsVideo(a) || IsVideo(a + 1)) NoteDrawn();
}

void MoveFromMem(uint16_t segment, uint16_t offset, void* destination, size_t count) {
    platform::Service();
    uint32_t a = Linear(segment, offset);
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t base = VideoBase();
    if (a >= base && a + count <= base + PageBytes) {
        std::memcpy(out, &video[a - base], count);  // a row of the screen, the usual case
        return;
    }
    for (size_t i = 0; i < count; ++i) out[i] = ReadByte(static_cast<uint32_t>(a + i));
}

void MoveToMem(const void* source, uint16_t segment, uint16_t offset, size_t count) {
    platform::Service();
    uint32_t a = Linear(segment, offset);
    auto* in = static_cast<const uint8_t*>(source);
    uint32_t base = VideoBase();
    bool drawn = false;
    if (a >= base && a + count <= base + PageBytes) {
        if (count > 0 && machine.wiring.screen) machine.wiring.screen->Overwriting();
        std::memcpy(&video[a - base], in, count);
        drawn = count > 0;
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint32_t at = static_cast<uint32_t>(a + i);
            WriteByte(at, in[i]);
            drawn = drawn || IsVideo(at);
        }
    }
    if (drawn) NoteDrawn();
}

void Intr(uint8_t number, Registers& regs) {
    platform::Service();
    if (number != 0x10) return;
    switch (regs.AH()) {
        case 0x0F:  // current video mode
            regs.SetAL(biosData[BiosData::VideoMode]);
            regs.SetAH(ScreenCols);
            regs.SetBH(0);
            break;
        case 0x02:                       // set cursor position
            if (regs.BH() != 0) return;  // only page 0 exists
            CursorCol() = regs.DL() < ScreenCols ? regs.DL() : ScreenCols - 1;
            CursorRowRef() = regs.DH() < ScreenRows ? regs.DH() : ScreenRows - 1;
            NoteDrawn();
            break;
        default:
            break;
    }
}
