// The virtual PC's shared insides: the one machine instance that the device files of
// platform/ (machine, uart, pic, memory, console, heap, files, program) work on.
//
// Only platform's own .cpp files include this header; the program sees the devices
// through ports.h, bios.h, console.h and the rest, and the wiring through machine.h.
//
// Contract between the device files:
//   - Every register change of a UART ends with Uart::UpdateIrq, the one place that
//     recomputes the UART's interrupt output and the 8259's request line for it.
//   - Feeding a line's byte into a UART happens only in Service, at most one byte per
//     line per entry point and never while a handler runs, so a handler that polls LSR
//     sees one byte.
//   - ResetPrograms/ResetFiles/... put each device in its power-on state; ResetMachine
//     calls them all.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/ports.h"
#include "platform/uart_regs.h"

namespace platform::detail {

inline constexpr int ComCount = 4;
static_assert(std::size(ComBase::All) == ComCount);
// COM1 and COM3 share IRQ 4, COM2 and COM4 IRQ 3, as on a PC.
inline constexpr int ComIrqs[ComCount] = {4, 3, 4, 3};

struct Uart {
    Line* line = nullptr;  // null: nothing behind this base, its ports read 0xFF
    int irq = 4;
    bool opened = false;

    uint8_t ier = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t scratch = 0;
    uint8_t dll = 0x0C;  // 9600 baud, what a BIOS leaves after start-up
    uint8_t dlm = 0;
    uint8_t rbr = 0;
    bool rbrFull = false;
    // THR-empty interrupt: set when THR empties with IER bit 1 on, cleared by a THR
    // write or by the IIR read that reports it, as on the 8250.
    bool thrInterrupt = false;
    uint8_t msrDelta = 0;    // latched delta bits, cleared by reading MSR
    uint8_t modemLines = 0;  // last sampled CTS/DSR/RI/DCD, in MSR bit positions
    bool irqOut = false;     // the UART's interrupt output after the OUT2 gate
};

struct PicState {
    uint8_t imr = 0xB8;    // power-on mask: IRQ 3, 4, 5 and 7 held off
    uint8_t irr = 0;       // requests latched on a rising edge, cleared when taken
    uint8_t lines = 0;     // IRQ line levels as the devices drive them
    uint8_t isr = 0;       // in service, set when the CPU takes an IRQ, cleared by EOI
    bool readIsr = false;  // OCW3: port 0x20 reads ISR instead of IRR
};

struct Machine {
    Wiring wiring{};
    Uart uarts[ComCount]{};
    uint8_t openedMask = 0;  // bit n: COM n+1 opened, its line serviced at entry points
    PicState pic{};

    InterruptVector vectors[256]{};
    bool interruptFlag = true;
    bool inHandler = false;
    uint64_t bytesFed = 0;  // bytes moved from lines into UARTs, ever (wakes pauses)
    // The time handed to Line::Service, read from the clock at every fourth entry point
    // (and after every wait): reading the host's clock is the dearest part of an entry
    // point, and between waits the program only runs, for microseconds at a time.
    uint64_t serviceNowUs = 0;
    unsigned serviceCalls = 0;

    bool tracing = false;
    std::vector<PortAccess> trace;
};

extern Machine machine;

uint64_t Now();     // the wiring's clock in µs, 0 without one
void TimePassed();  // a wait happened: the next entry point reads the clock again

// The UART model (uart.cpp).
uint8_t UartRead(Uart& u, uint16_t reg);
void UartWrite(Uart& u, uint16_t reg, uint8_t value);
void UpdateIrq(Uart& u);
void SampleModemLines(Uart& u);
// Moves one byte from the line into a free RBR; true when it did.
bool Feed(Uart& u);
void ResetUart(Uart& u, int index);

// The 8259 (pic.cpp).
uint8_t PicRead(uint16_t address);
void PicWrite(uint16_t address, uint8_t value);
void SetIrqLine(int irq, bool level);
void ResetPic();

// Taking pending interrupts (machine.cpp).
void Deliver();
void FlushLines();

// How the program waits (pause.cpp): a pause of the console's Delay, and the wait of
// ReadKey while no key is there (until input or a signal).
void Pause(uint16_t milliseconds);
void WaitForInput();
// The screen presented at a pause or a poll (Screen::Present, rate-limited there).
void Present();

// Power-on state of each device.
void ResetMemory();
void ResetConsole();
void ResetPause();
void ResetHeap();
void ResetFiles();
void ResetProgram();

// Break signal noticed at waits and polls. The first SIGINT is the user's Ctrl-C: it
// becomes a Ctrl-C key in front of the keyboard's (InterruptKeys), read where the
// program reads keys; every later one (InterruptSeen), read or not, and every SIGTERM
// and SIGHUP, becomes RunError(UserBreak), with EndingSignal set to the signal.
void CheckBreakSignal();
extern int InterruptKeys;
// The last key ReadKey returned was the Ctrl-C a SIGINT brought, not one typed.
extern bool InterruptKeyTaken;
extern bool InterruptSeen;
extern int EndingSignal;
inline constexpr uint8_t CtrlCKey = 3;

// The BIOS cursor (0-based screen coordinates), kept in the BIOS data area.
uint8_t& CursorCol();
uint8_t& CursorRowRef();
uint8_t* VideoMemory();  // the 80x25 page, character then attribute
void NoteDrawn();        // Screen::Drawn, when a screen is wired

}  // namespace platform::detail
