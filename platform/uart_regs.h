// Register map of the 8250/16450 UART and the 8259 interrupt controller, as the data
// sheets give them. Shared by the virtual PC's device models and the serial driver,
// as a PC's programmer and its hardware share one data sheet.
#pragma once

#include <cstdint>

namespace ComBase {
inline constexpr uint16_t Com1 = 0x3F8;
inline constexpr uint16_t Com2 = 0x2F8;
inline constexpr uint16_t Com3 = 0x3E8;
inline constexpr uint16_t Com4 = 0x2E8;
// COM1 to COM4, in order.
inline constexpr uint16_t All[4] = {Com1, Com2, Com3, Com4};
}  // namespace ComBase

// Offsets from the UART's base address.
namespace UartReg {
inline constexpr uint16_t Data = 0;  // RBR on read, THR on write (DLL with DLAB)
inline constexpr uint16_t Ier = 1;   // interrupt enable (DLM with DLAB)
inline constexpr uint16_t Iir = 2;   // interrupt identification (read only)
inline constexpr uint16_t Lcr = 3;   // line control; bit 7 is DLAB
inline constexpr uint16_t Mcr = 4;   // modem control
inline constexpr uint16_t Lsr = 5;   // line status
inline constexpr uint16_t Msr = 6;   // modem status
inline constexpr uint16_t Scratch = 7;
}  // namespace UartReg

namespace Ier {
inline constexpr uint8_t RxData = 0x01;      // received data available
inline constexpr uint8_t ThrEmpty = 0x02;    // transmit holding register empty
inline constexpr uint8_t LineStatus = 0x04;  // overrun, parity, framing, break
inline constexpr uint8_t ModemStatus = 0x08;
}  // namespace Ier

namespace Iir {
inline constexpr uint8_t NonePending = 0x01;
inline constexpr uint8_t LineStatus = 0x06;
inline constexpr uint8_t RxData = 0x04;
inline constexpr uint8_t ThrEmpty = 0x02;
inline constexpr uint8_t ModemStatus = 0x00;
}  // namespace Iir

namespace Lcr {
inline constexpr uint8_t Dlab = 0x80;  // divisor latch access
}  // namespace Lcr

namespace Mcr {
inline constexpr uint8_t Dtr = 0x01;
inline constexpr uint8_t Rts = 0x02;
inline constexpr uint8_t Out1 = 0x04;
inline constexpr uint8_t Out2 = 0x08;  // gates the UART's interrupt line onto the bus
inline constexpr uint8_t Loop = 0x10;
}  // namespace Mcr

namespace Lsr {
inline constexpr uint8_t DataReady = 0x01;
inline constexpr uint8_t Overrun = 0x02;
inline constexpr uint8_t Parity = 0x04;
inline constexpr uint8_t Framing = 0x08;
inline constexpr uint8_t Break = 0x10;
inline constexpr uint8_t ThrEmpty = 0x20;
inline constexpr uint8_t TxEmpty = 0x40;  // holding and shift register both empty
}  // namespace Lsr

namespace Msr {
inline constexpr uint8_t DeltaCts = 0x01;
inline constexpr uint8_t DeltaDsr = 0x02;
inline constexpr uint8_t TrailingRi = 0x04;
inline constexpr uint8_t DeltaDcd = 0x08;
inline constexpr uint8_t Cts = 0x10;
inline constexpr uint8_t Dsr = 0x20;
inline constexpr uint8_t Ri = 0x40;
inline constexpr uint8_t Dcd = 0x80;  // carrier detect
}  // namespace Msr

namespace Pic {
inline constexpr uint16_t Command = 0x20;
inline constexpr uint16_t Mask = 0x21;
inline constexpr uint8_t NonSpecificEoi = 0x20;
inline constexpr uint8_t VectorBase = 0x08;  // IRQ n arrives on vector 8 + n
}  // namespace Pic
