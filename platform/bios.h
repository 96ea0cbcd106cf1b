// The virtual PC's memory as the program reaches it: the BIOS data area, text-mode
// video memory, and the video BIOS interrupt.
//
// Only the regions a text-mode program touches exist:
//   0040:0049  video mode byte (3 colour, 7 monochrome)
//   0040:006C  timer tick count, 32 bits, 1820 ticks in 100 s, free-running from
//              the machine's clock (read as bytes, a word or a long)
//   B800:0000  colour text page 0, 80x25 cells of character then attribute
//   B000:0000  the same page for a monochrome adapter
// A read anywhere else gives 0 and a write there is dropped.
//
// Video memory is the one truth of what the screen shows: the console and the window
// unit both write it, and the terminal wiring presents it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BiosData {
inline constexpr uint16_t Segment = 0x0040;
inline constexpr uint16_t VideoMode = 0x0049;
inline constexpr uint16_t TimerTicks = 0x006C;
}  // namespace BiosData

namespace VideoSeg {
inline constexpr uint16_t Colour = 0xB800;
inline constexpr uint16_t Mono = 0xB000;
}  // namespace VideoSeg

uint8_t MemB(uint16_t segment, uint16_t offset);
uint16_t MemW(uint16_t segment, uint16_t offset);
uint32_t MemL(uint16_t segment, uint16_t offset);
// The timer tick count at 0040:006C, the clock of the program's time limits.
inline uint32_t BiosTicks() { return MemL(BiosData::Segment, BiosData::TimerTicks); }
// The tick rate: 1820 ticks in 100 s, about 18.2 a second.
inline constexpr uint32_t TicksPer100s = 1820;
// The fewest whole ticks that last at least ms milliseconds.
constexpr uint32_t TicksFor(uint32_t ms) {
    return static_cast<uint32_t>((uint64_t{ms} * TicksPer100s + 99'999) / 100'000);
}
void SetMemB(uint16_t segment, uint16_t offset, uint8_t value);
void SetMemW(uint16_t segment, uint16_t offset, uint16_t value);

// Block moves between the program's memory and the PC's memory, one call per row as a
// string move instruction would do it.
void MoveFromMem(uint16_t segment, uint16_t offset, void* destination, size_t count);
void MoveToMem(const void* source, uint16_t segment, uint16_t offset, size_t count);

// Register set for a software interrupt. The byte halves are reached through the
// helpers, as AH/AL of AX and so on.
struct Registers {
    uint16_t AX = 0;
    uint16_t BX = 0;
    uint16_t CX = 0;
    uint16_t DX = 0;

    uint8_t AH() const { return static_cast<uint8_t>(AX >> 8); }
    uint8_t AL() const { return static_cast<uint8_t>(AX); }
    uint8_t BH() const { return static_cast<uint8_t>(BX >> 8); }
    uint8_t DH() const { return static_cast<uint8_t>(DX >> 8); }
    uint8_t DL() const { return static_cast<uint8_t>(DX); }
    void SetAH(uint8_t v) { AX = static_cast<uint16_t>((AX & 0x00FF) | (v << 8)); }
    void SetAL(uint8_t v) { AX = static_cast<uint16_t>((AX & 0xFF00) | v); }
    void SetBH(uint8_t v) { BX = static_cast<uint16_t>((BX & 0x00FF) | (v << 8)); }
    void SetDH(uint8_t v) { DX = static_cast<uint16_t>((DX & 0x00FF) | (v << 8)); }
    void SetDL(uint8_t v) { DX = static_cast<uint16_t>((DX & 0xFF00) | v); }
};

// Software interrupt. Only the video BIOS (0x10) is served, with function 0x0F (current
// video mode: AL mode, AH columns, BH page) and 0x02 (set cursor on page BH to row DH,
// column DL, 0-based). Anything else returns with the registers unchanged.
void Intr(uint8_t number, Registers& regs);
