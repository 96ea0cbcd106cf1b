// The virtual PC's I/O ports, interrupt vectors and CPU interrupt flag.
//
// Principles of operation. The program talks to the serial hardware exactly as it
// would on a PC: byte reads and writes on I/O port addresses, an interrupt vector
// table, and the CPU's interrupt flag. Behind the port bus sit an 8250/16450 UART at
// each COM base (0x3F8, 0x2F8, 0x3E8, 0x2E8) and an 8259 interrupt controller at
// 0x20/0x21. A port with nothing behind it reads 0xFF and ignores writes.
//
// Interrupts are delivered synchronously: there are no threads. Whenever the program
// enters the virtual PC (a port access, a delay, a keyboard poll, letting interrupts
// in), pending interrupt requests are taken if the CPU's interrupt flag allows it:
// a UART raises its IRQ line while a received byte waits, IER bit 0 is set and MCR
// OUT2 is on; the 8259 latches the request on the line's rising edge (as the PC's BIOS
// sets it up) and passes it on while the line is unmasked and nothing of equal or
// higher priority is in service; the CPU then clears its interrupt flag,
// calls the vector's handler and sets the flag back when the handler returns. The
// handler acknowledges with a non-specific EOI (0x20 to port 0x20).
#pragma once

#include <cstddef>
#include <cstdint>

using InterruptHandler = void (*)();

// A real-mode interrupt vector. Segment and Offset are what a PC would store in the
// table; Handler is the code that runs. The BIOS fills every vector at power-on with a
// default handler that only sends the EOI.
struct InterruptVector {
    InterruptHandler Handler = nullptr;
    uint16_t Segment = 0;
    uint16_t Offset = 0;

    friend bool operator==(const InterruptVector&, const InterruptVector&) = default;
};

uint8_t PortIn(uint16_t address);
void PortOut(uint16_t address, uint8_t value);

// No PC has this: a hint that the program will read this many more bytes from the UART
// at this base before it writes to it again (the rest of a packet). The host may then
// wake the program's pauses once for all of them instead of once a byte; the bytes,
// their timing and every timeout stay as they are. 0 withdraws the hint.
void ExpectInput(uint16_t base, size_t bytes);
// No PC has this either: drop what has reached the host's side of the line at this base
// and not yet the UART. On a PC the receive handler would already have put those bytes
// in the ring while the program paused, so a driver that empties its ring after settling
// the port (a bootloader's banner, a modem's noise) drops them with it.
void DiscardLineInput(uint16_t base);

InterruptVector GetIntVec(uint8_t number);
void SetIntVec(uint8_t number, InterruptVector vector);
// The vector that points at one of the program's own handlers: a stable, made-up
// segment:offset for the handler so that traces and tests can tell vectors apart.
InterruptVector VectorFor(InterruptHandler handler);

// CLI and STI. EnableInterrupts is an entry point: requests that waited are taken now.
void DisableInterrupts();
void EnableInterrupts();
bool InterruptsEnabled();
