// The 8259 interrupt controller at 0x20/0x21, as far as a PC's program uses it: the
// mask register, the request lines, the in-service register, non-specific and
// specific EOI, and OCW3's choice of which register port 0x20 reads.
//
// Requests are edge-triggered, as the PC's BIOS programs the 8259: a rising edge of an
// IRQ line sets its IRR bit, the CPU's acknowledge clears it, and the device must drop
// and raise its line again for another request (a UART does when its RBR is read and
// refilled). A request that the mask or an in-service IRQ holds back waits in IRR; one
// whose line falls before it is taken is withdrawn, so a byte read by polling meanwhile
// does not run the handler on a stale register.
#include "platform/internal.h"
#include "platform/uart_regs.h"

namespace platform::detail {

namespace {
constexpr uint8_t CommandIsIcw1 = 0x10;  // bit 4: initialisation
constexpr uint8_t CommandIsOcw3 = 0x08;  // bits 4-3 = 01
constexpr uint8_t OcwEoiMask = 0xE0;
constexpr uint8_t SpecificEoi = 0x60;  // plus the IRQ number
constexpr uint8_t Ocw3ReadRegister = 0x02;
constexpr uint8_t Ocw3ReadIsr = 0x01;
}  // namespace

uint8_t PicRead(uint16_t address) {
    PicState& p = machine.pic;
    if (address == ::Pic::Mask) return p.imr;
    return p.readIsr ? p.isr : p.irr;
}

void PicWrite(uint16_t address, uint8_t value) {
    PicState& p = machine.pic;
    if (address == ::Pic::Mask) {
        p.imr = value;
        return;
    }
    if (value & CommandIsIcw1) return;  // re-initialisation is the BIOS's business
    if (value & CommandIsOcw3) {
        if (value & Ocw3ReadRegister) p.readIsr = value & Ocw3ReadIsr;
        return;
    }
    uint8_t eoi = value & OcwEoiMask;
    if (eoi == ::Pic::NonSpecificEoi) {
        // The highest-priority (lowest-numbered) IRQ in service is the one that ends.
        if (p.isr) p.isr = static_cast<uint8_t>(p.isr & (p.isr - 1));
    } else if (eoi == SpecificEoi) {
        p.isr = static_cast<uint8_t>(p.isr & ~(1u << (value & 7)));
    }
}

void SetIrqLine(int irq, bool level) {
    PicState& p = machine.pic;
    const auto bit = static_cast<uint8_t>(1u << irq);
    if (level) {
        if (!(p.lines & bit)) p.irr |= bit;  // rising edge
        p.lines |= bit;
    } else {
        p.lines = static_cast<uint8_t>(p.lines & ~bit);
        p.irr = static_cast<uint8_t>(p.irr & ~bit);
    }
}

void ResetPic() { machine.pic = PicState{}; }

}  // namespace platform::detail
