// The serial port driver: one COM port of the PC, through its 8250/16450 UART and the
// 8259 interrupt controller.
//
// Reception is interrupt-driven: RxInterrupt stores every received byte in a ring of
// 4096 bytes, from which ReadByte takes them with a timeout. Transmission is polled, a
// byte at a time, with the CTS handshake. Carrier is read from the modem status
// register. The driver never touches the divisor latch or the line control register:
// the line is used at the speed and character format it has.
//
// Order of use: SelectPort, CarrierOn, FlushRx, SavePort, OpenPort, CarrierOn, FlushRx
// at start; ReadByte, SendRaw, SendRepeat, CarrierOn, FlushRx and RxReady during the
// transfer; RestorePort once at the end. RestorePort puts back only what SavePort
// recorded: before SavePort, or a second time, it touches nothing.
//
// Bounded waits: the wait for CTS (and for room to transmit) gives up when carrier is
// lost or after CtsWaitLimitMs, and the byte is dropped. A full ring drops the new byte,
// as a UART overrun would; RxCount never passes RxBufferSize.
//
// Shared with the interrupt handler: RxBuffer, RxHead, RxTail, RxCount and RxReady.
// The handler alone writes RxHead and RxBuffer and adds to RxCount; ReadByte and
// ReadWaiting alone move RxTail; each update of the shared variables outside the handler is made with
// the receive interrupt held off. RxReady is volatile: the wait loops read it afresh.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ports.h"

inline constexpr uint16_t RxBufferSize = 4096;

extern uint8_t PortNumber;  // 1..4, set by start-up
extern uint16_t PortBase;
extern uint8_t PortIrq;
extern std::string PortName;  // "COM1:" .. "COM4:"
extern uint16_t LsrPort;
extern uint16_t MsrPort;

// Positions 1..4096 as the ring counts them; element 0 is unused.
extern uint8_t RxBuffer[RxBufferSize + 1];
extern volatile uint16_t RxHead;
extern volatile uint16_t RxTail;
extern volatile uint16_t RxCount;
extern volatile bool RxReady;

extern uint8_t SavedIer;
extern uint8_t SavedMsr;
extern uint8_t SavedPicMask;
extern InterruptVector SavedVector;
extern bool PortSaved;  // SavePort has run and RestorePort has not: something to put back
// Set the first time CarrierOn finds the carrier gone after OpenPort; OpenPort clears it.
// The summary of a failed transfer tells a lost line from a cancel with it.
extern bool CarrierLost;
// A cancel key read by a wait of the driver and not yet taken (see CancelKeyWaiting).
extern bool CancelKeyHeld;
// The bytes ReadByte has handed out since OpenPort: none means the far end never said
// a word, which the summary of a receive that gave up tells apart from a noisy line.
extern uint32_t BytesTaken;
// The first cancel of the run, as the user gave it, for the summary line: Ctrl-X, a
// Ctrl-C typed, or the Ctrl-C that a SIGINT brings.
enum class CancelSource : uint8_t { None, CtrlX, CtrlC, Interrupt };
extern CancelSource FirstCancel;

// The wait for CTS gives up after this long, when carrier is lost, or when a cancel key
// waits; the byte is dropped and the protocol's checks recover.
inline constexpr uint32_t CtsWaitLimitMs = 30000;

void SelectPort();
bool CarrierOn();
// True while the far end lets a byte go at once: carrier and CTS both on.
bool ClearToSend();
void FlushRx();
void SavePort();
void OpenPort();
void RestorePort();
// Value: 0..255, or -1 on timeout or without carrier. Seconds: 0..31, in units of
// 1024 pauses of 1 ms. A cancel key (CancelKeyWaiting) ends the wait within a pause.
void ReadByte(int16_t& value, int16_t seconds);
// Waits up to ms pauses of 1 ms for a received byte, without taking it: true when one
// is waiting. Each pause ends early when a byte arrives; a cancel key ends the wait.
bool ByteWithin(uint16_t ms);
// Takes up to most of the bytes waiting in the ring into out, at once, and returns how
// many (0 when none waits, or the carrier is lost). For a receiver of a stream that
// never pauses: one take costs the few port accesses of one ReadByte, whatever its size,
// so the ring empties faster than the line fills it.
uint16_t ReadWaiting(uint8_t* out, uint16_t most);
// The user's cancel keys: Ctrl-X, and Ctrl-C (which SIGINT also arrives as). During a
// transfer the keyboard is read only here: other keys are dropped, and a cancel key
// read is kept until it is taken, so that a wait it ended leaves it to its caller.
// CancelKeyWaiting: a cancel key has been typed and not taken. TakeCancelKey: the same,
// and takes it.
bool CancelKeyWaiting();
bool TakeCancelKey();
// The caller will read count more bytes before it sends anything (the rest of a
// packet): the line may wait for all of them before it wakes the wait for the first. The
// bytes already in the ring count; a ReadByte that times out withdraws the expectation.
void ExpectInput(uint16_t count);
void SendRaw(uint8_t b);
void SendRepeat(uint8_t b, uint8_t count);
void RxInterrupt();
