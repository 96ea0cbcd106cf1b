// The 8250/16450 UART model: registers, line status, modem status with its delta
// bits, and the interrupt output. The far end of the cable is a platform::Line.
//
// The receive register holds one byte. A line's next byte is fed in only while the
// register is free (Feed), which is the back-pressure the host line's own buffer
// absorbs. The transmitter has no shift-register delay: a byte written to THR goes to
// the line at once, and THR-empty follows Line::CanTransmit.
#include "platform/internal.h"
#include "platform/timing.h"
#include "platform/uart_regs.h"

namespace platform::detail {

namespace {

bool ThrEmpty(Uart& u) {
    if (u.line->CanTransmit()) return true;
    // A driver spinning on THR empty yields the processor here: the host waits for
    // room on its line (up to ThrWaitUs) before the driver looks again.
    u.line->WaitWritable(Timing::ThrWaitUs);
    TimePassed();
    return u.line->CanTransmit();
}

// The enabled interrupt of the highest priority that is pending, as IIR reports it
// (received data before THR empty before modem status; this UART raises no line-status
// interrupt), or NonePending.
uint8_t HighestPending(const Uart& u) {
    if ((u.ier & Ier::RxData) && u.rbrFull) return Iir::RxData;
    if ((u.ier & Ier::ThrEmpty) && u.thrInterrupt) return Iir::ThrEmpty;
    if ((u.ier & Ier::ModemStatus) && u.msrDelta) return Iir::ModemStatus;
    return Iir::NonePending;
}

uint8_t Iir(Uart& u) {
    const uint8_t pending = HighestPending(u);
    // Reading IIR acknowledges the THR-empty interrupt it reports.
    if (pending == Iir::ThrEmpty) u.thrInterrupt = false;
    return pending;
}

}  // namespace

void UpdateIrq(Uart& u) {
    const bool level = HighestPending(u) != Iir::NonePending;
    // OUT2 connects the UART's interrupt output to the bus on a PC's serial card.
    bool out = level && (u.mcr & Mcr::Out2);
    if (out == u.irqOut) return;
    u.irqOut = out;
    bool any = false;
    for (const Uart& other : machine.uarts) {
        if (other.irq == u.irq && other.irqOut) any = true;
    }
    SetIrqLine(u.irq, any);
}

// A line reports its modem lines in the register's own bit positions.
static_assert(ModemLine::Cts == Msr::Cts && ModemLine::Dsr == Msr::Dsr && ModemLine::Ri == Msr::Ri &&
              ModemLine::Dcd == Msr::Dcd);

void SampleModemLines(Uart& u) {
    const uint8_t now = u.line->ModemLines();
    uint8_t changed = static_cast<uint8_t>(now ^ u.modemLines);
    if (!changed) return;
    uint8_t delta = u.msrDelta;
    if (changed & Msr::Cts) delta |= Msr::DeltaCts;
    if (changed & Msr::Dsr) delta |= Msr::DeltaDsr;
    if (changed & Msr::Dcd) delta |= Msr::DeltaDcd;
    // Only the trailing edge of RI (the ring ending) is reported.
    if ((changed & Msr::Ri) && !(now & Msr::Ri)) delta |= Msr::TrailingRi;
    u.modemLines = now;
    u.msrDelta = delta;
    UpdateIrq(u);
}

bool Feed(Uart& u) {
    if (u.rbrFull) return false;
    int byte = u.line->Receive();
    if (byte < 0) return false;
    u.rbr = static_cast<uint8_t>(byte);
    u.rbrFull = true;
    ++machine.bytesFed;
    UpdateIrq(u);
    return true;
}

uint8_t UartRead(Uart& u, uint16_t reg) {
    const bool dlab = u.lcr & Lcr::Dlab;
    uint8_t value = 0;
    switch (reg) {
        case UartReg::Data:
            if (dlab) return u.dll;
            value = u.rbr;
            u.rbrFull = false;
            break;
        case UartReg::Ier:
            return dlab ? u.dlm : u.ier;
        case UartReg::Iir:
            value = Iir(u);
            break;
        case UartReg::Lcr:
            return u.lcr;
        case UartReg::Mcr:
            return u.mcr;
        case UartReg::Lsr:
            value = u.rbrFull ? Lsr::DataReady : 0;
            if (ThrEmpty(u)) value |= Lsr::ThrEmpty | Lsr::TxEmpty;
            return value;
        case UartReg::Msr:
            SampleModemLines(u);
            value = static_cast<uint8_t>(u.modemLines | u.msrDelta);
            u.msrDelta = 0;
            break;
        default:
            return u.scratch;
    }
    UpdateIrq(u);
    return value;
}

void UartWrite(Uart& u, uint16_t reg, uint8_t value) {
    const bool dlab = u.lcr & Lcr::Dlab;
    switch (reg) {
        case UartReg::Data:
            if (dlab) {
                u.dll = value;
                return;
            }
            u.line->Transmit(value);
            // THR is empty again at once; its interrupt (if enabled) says so.
            u.thrInterrupt = true;
            break;
        case UartReg::Ier:
            if (dlab) {
                u.dlm = value;
                return;
            }
            // Enabling the THR-empty interrupt while THR is empty raises it at once.
            if ((value & Ier::ThrEmpty) && !(u.ier & Ier::ThrEmpty)) u.thrInterrupt = true;
            u.ier = value & 0x0F;
            break;
        case UartReg::Lcr:
            u.lcr = value;
            return;
        case UartReg::Mcr: {
            uint8_t old = u.mcr;
            u.mcr = value & 0x1F;
            if ((old ^ u.mcr) & (Mcr::Dtr | Mcr::Rts))
                u.line->SetModemControl(u.mcr & Mcr::Dtr, u.mcr & Mcr::Rts);
            break;
        }
        case UartReg::Scratch:
            u.scratch = value;
            return;
        default:
            return;  // IIR (a FIFO control register on later parts), LSR, MSR: read only
    }
    UpdateIrq(u);
}

void ResetUart(Uart& u, int index) {
    u = Uart{};
    u.irq = ComIrqs[index];
}

}  // namespace platform::detail
