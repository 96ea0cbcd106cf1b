// The virtual PC's interrupt path, port bus and UART, on the bench.
#include <gtest/gtest.h>

#include "platform/bench.h"
#include "platform/console.h"
#include "platform/ports.h"
#include "platform/uart_regs.h"

namespace {

using platform::Bench;

constexpr uint16_t Com1 = ComBase::Com1;
constexpr uint8_t Com1Vector = 0x0C;  // IRQ 4
constexpr uint8_t Irq4Bit = 0x10;

// A receive handler like the driver's: take the byte, acknowledge at the 8259.
std::vector<uint8_t> received;
int handlerRuns = 0;
void ReceiveHandler() {
    ++handlerRuns;
    received.push_back(PortIn(Com1 + UartReg::Data));
    PortOut(Pic::Command, Pic::NonSpecificEoi);
}

struct Gates {
    bool ier, out2, unmasked, interruptFlag;
};

// Program COM1 as the driver does, with each of the four gates chosen.
void OpenCom1(const Gates& g) {
    received.clear();
    handlerRuns = 0;
    SetIntVec(Com1Vector, VectorFor(ReceiveHandler));
    PortOut(Com1 + UartReg::Mcr, static_cast<uint8_t>(Mcr::Dtr | Mcr::Rts | (g.out2 ? Mcr::Out2 : 0)));
    PortOut(Com1 + UartReg::Ier, g.ier ? Ier::RxData : 0);
    uint8_t mask = PortIn(Pic::Mask);
    PortOut(Pic::Mask, g.unmasked ? static_cast<uint8_t>(mask & ~Irq4Bit) : mask);
    if (!g.interruptFlag) DisableInterrupts();
}

TEST(Interrupts, RunOnlyWhenEveryGateAllows) {
    const Gates cases[] = {
        {true, true, true, true},   {false, true, true, true}, {true, false, true, true},
        {true, true, false, true},  {true, true, true, false},
    };
    for (const Gates& g : cases) {
        SCOPED_TRACE(testing::Message() << "ier " << g.ier << " out2 " << g.out2 << " unmasked "
                                        << g.unmasked << " if " << g.interruptFlag);
        Bench bench;
        bench.Run([&] {
            OpenCom1(g);
            bench.Com(1).Feed({0x41});
            Delay(1);
        });
        bool all = g.ier && g.out2 && g.unmasked && g.interruptFlag;
        EXPECT_EQ(handlerRuns, all ? 1 : 0);
        EXPECT_EQ(received, all ? std::vector<uint8_t>{0x41} : std::vector<uint8_t>{});
    }
}

}  // namespace
