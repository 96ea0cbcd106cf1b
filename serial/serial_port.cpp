// The serial port driver. See serial_port.h for the contract; the comments here say
// why each register step is there.
#include "serial/serial_port.h"

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/uart_regs.h"

uint8_t PortNumber = 0;
uint16_t PortBase = 0;
uint8_t PortIrq = 0;
std::string PortName;
uint16_t LsrPort = 0;
uint16_t MsrPort = 0;

uint8_t RxBuffer[RxBufferSize + 1] = {};
volatile uint16_t RxHead = 1;
volatile uint16_t RxTail = 1;
volatile uint16_t RxCount = 0;
volatile bool RxReady = false;

uint8_t SavedIer = 0;
uint8_t SavedMsr = 0;
uint8_t SavedPicMask = 0;
InterruptVector SavedVector;
bool PortSaved = false;
bool CarrierLost = false;
bool CancelKeyHeld = false;
uint32_t BytesTaken = 0;
CancelSource FirstCancel = CancelSource::None;

namespace {

struct PortEntry {
    uint16_t Base = 0;
    uint8_t Irq = 0;
    const char* Name = "";
};

// COM3 shares IRQ 4 with COM1, COM4 shares IRQ 3 with COM2, as on every PC.
constexpr PortEntry PortTable[4] = {
    {ComBase::Com1, 4, "COM1:"},
    {ComBase::Com2, 3, "COM2:"},
    {ComBase::Com3, 4, "COM3:"},
    {ComBase::Com4, 3, "COM4:"},
};

namespace Keys {
inline constexpr char CtrlC = 3;
inline constexpr char CtrlX = 24;
}  // namespace Keys

namespace Timing {
// One unit of a read timeout is 1024 pauses of 1 ms, about a second.
inline constexpr uint32_t PausesPerSecond = 1024;
// After taking or giving back the port the modem and the far end get time to settle.
inline constexpr uint16_t SettleMs = 500;
}  // namespace Timing

uint8_t PortVector() { return static_cast<uint8_t>(Pic::VectorBase + PortIrq); }

void SendEoi() { PortOut(Pic::Command, Pic::NonSpecificEoi); }

// True once CtsWaitLimitMs have passed since startTicks. Counting pauses would not do:
// a 1 ms pause ends early whenever a byte arrives, so a busy receive line would end
// the wait too soon; the BIOS tick count is real elapsed time. The wait may have
// started late in a tick, so the limit counts as passed only beyond its last whole
// tick: never short, at most one tick (55 ms) long.
bool WaitLimitPassed(uint32_t startTicks) {
    const uint64_t elapsed = static_cast<uint32_t>(BiosTicks() - startTicks);
    return elapsed > TicksFor(CtsWaitLimitMs);
}

// Read every register from the data register to the modem status register once: the
// read of the data register drops a byte left in it, and the reads of IIR, LSR and MSR
// clear pending status conditions, so no stale interrupt fires after a change.
void ReadAllRegisters() {
    for (uint16_t reg = UartReg::Data; reg <= UartReg::Msr; ++reg) {
        (void)PortIn(static_cast<uint16_t>(PortBase + reg));
    }
}

// Waits for CTS and then for an empty transmit holding register, and sends b. A far
// end that never raises CTS (or a host line that never drains) must not hold the
// program with the port taken over: the wait gives up when carrier is lost or after
// CtsWaitLimitMs, and the byte is dropped; the protocol's checks recover from it or
// the transfer ends on its own timeouts.
void SendOne(uint8_t b) {
    uint32_t startTicks = 0;
    bool timing = false;
    while ((PortIn(MsrPort) & Msr::Cts) == 0) {
        if (!timing) {
            startTicks = BiosTicks();
            timing = true;
        }
        // The user who cancels is not kept waiting either: the byte is dropped.
        if (!CarrierOn() || WaitLimitPassed(startTicks) || CancelKeyWaiting()) {
            return;
        }
        Delay(1);
    }
    while ((PortIn(LsrPort) & Lsr::ThrEmpty) == 0) {
        // The platform yields the processor inside the status read while the line
        // cannot take a byte, so this spin costs no CPU.
        if (!timing) {
            startTicks = BiosTicks();
            timing = true;
        }
        if (!CarrierOn() || WaitLimitPassed(startTicks) || CancelKeyWaiting()) {
            return;
        }
    }
    PortOut(static_cast<uint16_t>(PortBase + UartReg::Data), b);
}

}  // namespace

void SelectPort() {
    if (PortNumber < 1 || PortNumber > 4) {
        return;
    }
    const PortEntry& entry = PortTable[PortNumber - 1];
    PortBase = entry.Base;
    PortIrq = entry.Irq;
    PortName = entry.Name;
    LsrPort = static_cast<uint16_t>(PortBase + UartReg::Lsr);
    MsrPort = static_cast<uint16_t>(PortBase + UartReg::Msr);
}

bool ClearToSend() { return CarrierOn() && (PortIn(MsrPort) & Msr::Cts) != 0; }

bool CarrierOn() {
    const bool on = (PortIn(MsrPort) & Msr::Dcd) != 0;
    if (!on && PortSaved) CarrierLost = true;
    return on;
}

void FlushRx() {
    DisableInterrupts();
    RxHead = 1;
    RxTail = 1;
    RxCount = 0;
    RxReady = false;
    EnableInterrupts();
    SendEoi();
}

void SavePort() {
    SavedIer = PortIn(static_cast<uint16_t>(PortBase + UartReg::Ier));
    SavedPicMask = PortIn(Pic::Mask);
    SavedVector = GetIntVec(PortVector());
    (void)PortIn(LsrPort);  // clears a pending line status condition
    SavedMsr = PortIn(MsrPort);
    PortSaved = true;
}

void OpenPort() {
    SetIntVec(PortVector(), VectorFor(RxInterrupt));
    // Unmask only this port's IRQ line; the other devices keep their mask bits.
    const uint8_t mask = PortIn(Pic::Mask);
    PortOut(Pic::Mask, static_cast<uint8_t>(mask & ~(1u << PortIrq)));
    // OUT2 lets the UART drive its IRQ line; DTR and RTS tell the far end we are here.
    PortOut(static_cast<uint16_t>(PortBase + UartReg::Mcr), Mcr::Dtr | Mcr::Rts | Mcr::Out2);
    // Received data is the only interrupt source, so the handler need not ask why.
    PortOut(static_cast<uint16_t>(PortBase + UartReg::Ier), Ier::RxData);
    PortOut(MsrPort, Msr::Dcd);
    ReadAllRegisters();
    SendEoi();
    CarrierLost = false;
    BytesTaken = 0;
    Delay(Timing::SettleMs);
    // What reached the host's side of the line before and during the pause (a banner, the
    // noise of a connection) goes with the ring's flush that follows the take-over.
    DiscardLineInput(PortBase);
}

void RestorePort() {
    // Before SavePort there is nothing recorded: putting back zeros would mask or
    // unmask lines and point the vector nowhere.
    if (!PortSaved) {
        return;
    }
    PortOut(static_cast<uint16_t>(PortBase + UartReg::Ier), SavedIer);
    PortOut(MsrPort, SavedMsr);
    PortOut(Pic::Mask, SavedPicMask);
    SetIntVec(PortVector(), SavedVector);
    ReadAllRegisters();
    SendEoi();
    // What was recorded is back: a second RestorePort (the exit handler after a late
    // run-time error) has nothing more to do.
    PortSaved = false;
    Delay(Timing::SettleMs);
}

bool CancelKeyWaiting() {
    while (!CancelKeyHeld && KeyPressed()) {
        const char key = ReadKey();
        CancelKeyHeld = key == Keys::CtrlX || key == Keys::CtrlC;
        if (CancelKeyHeld && FirstCancel == CancelSource::None) {
            FirstCancel = key == Keys::CtrlX ? CancelSource::CtrlX
                          : KeyFromSignal()  ? CancelSource::Interrupt
                                             : CancelSource::CtrlC;
        }
    }
    return CancelKeyHeld;
}

bool TakeCancelKey() {
    const bool typed = CancelKeyWaiting();
    CancelKeyHeld = false;
    return typed;
}

bool ByteWithin(uint16_t ms) {
    for (uint16_t left = ms; left > 0 && !RxReady && !CancelKeyWaiting(); --left) Delay(1);
    return RxReady;
}

void ReadByte(int16_t& value, int16_t seconds) {
    // Seconds outside 0..31 would overflow a 16-bit budget; a negative one waits not at all.
    uint32_t budget = seconds > 0 ? static_cast<uint32_t>(seconds) * Timing::PausesPerSecond : 0;
    if (!CarrierOn()) {
        budget = 0;
    }
    // The user who cancels is not kept waiting for the line: the caller reads the key.
    while (budget > 0 && !RxReady && !CancelKeyWaiting()) {
        Delay(1);  // ends early when a byte arrives
        --budget;
        // A line that has lost its carrier brings nothing more: the wait ends now, with
        // the result it would have had at its end, rather than a pulled cable being
        // noticed up to fifteen seconds late.
        if (!RxReady && !CarrierOn()) break;
    }
    if (RxReady) {
        if (BytesTaken < UINT32_MAX) ++BytesTaken;
        DisableInterrupts();
        value = RxBuffer[RxTail];
        RxTail = RxTail >= RxBufferSize ? 1 : static_cast<uint16_t>(RxTail + 1);
        RxCount = static_cast<uint16_t>(RxCount - 1);
        if (RxCount < 1) {
            RxReady = false;
        }
        EnableInterrupts();
        SendEoi();
    } else {
        value = -1;
        ExpectInput(PortBase, 0);  // what was expected is not coming
    }
    // A byte that arrived as the carrier dropped belongs to a line that is gone.
    if (!CarrierOn()) {
        value = -1;
    }
}

uint16_t ReadWaiting(uint8_t* out, uint16_t most) {
    if (!RxReady) return 0;
    uint16_t taken = 0;
    DisableInterrupts();
    while (taken < most && RxCount > 0) {
        out[taken++] = RxBuffer[RxTail];
        RxTail = RxTail >= RxBufferSize ? 1 : static_cast<uint16_t>(RxTail + 1);
        RxCount = static_cast<uint16_t>(RxCount - 1);
    }
    if (RxCount < 1) RxReady = false;
    EnableInterrupts();
    SendEoi();
    // Bytes that arrived as the carrier dropped belong to a line that is gone.
    return CarrierOn() ? taken : 0;
}

void ExpectInput(uint16_t count) {
    const uint16_t held = RxCount;
    ExpectInput(PortBase, count > held ? count - held : 0);
}

void SendRaw(uint8_t b) { SendOne(b); }

void SendRepeat(uint8_t b, uint8_t count) {
    for (uint8_t i = 0; i < count; ++i) {
        SendOne(b);
    }
}

// Runs on every interrupt of the port's IRQ line, with nothing allocated and nothing
// called but the port accesses. Received data is the only source IER allows, so each
// interrupt is one byte and neither IIR nor LSR is read.
void RxInterrupt() {
    EnableInterrupts();
    const uint8_t byte = PortIn(PortBase);
    // A full ring drops the new byte, as a UART overrun would: overwriting the oldest
    // one would hand ReadByte a stream with a hole in its middle and a count past the
    // ring's size. The protocol's checks see the loss either way.
    if (RxCount >= RxBufferSize) {
        SendEoi();
        return;
    }
    RxBuffer[RxHead] = byte;
    RxHead = RxHead >= RxBufferSize ? 1 : static_cast<uint16_t>(RxHead + 1);
    SendEoi();
    RxCount = static_cast<uint16_t>(RxCount + 1);
    RxReady = true;
}
