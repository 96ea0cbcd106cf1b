// The virtual PC's interrupt path, port bus and UART, on the bench.
#include <gtest/gtest.h>

#include <functional>

#include <vector>

#include "platform/bench.h"
#include "platform/console.h"
#include "platform/ports.h"
#include "platform/program.h"
#include "platform/uart_regs.h"

namespace {

using platform::Bench;
using platform::PortAccess;

// A line's base address, vector and mask bit must belong together: COM1 raises IRQ 4, so its
// vector is the base plus 4 and its mask bit 1 << 4 = 0x10; COM2 raises IRQ 3, giving plus 3 and
// 0x08.
constexpr uint16_t Com1 = ComBase::Com1;
constexpr uint16_t Com2 = ComBase::Com2;
constexpr uint8_t Com1Vector = Pic::VectorBase + 4;
constexpr uint8_t Com2Vector = Pic::VectorBase + 3;
constexpr uint8_t Irq3Bit = 0x08;
constexpr uint8_t Irq4Bit = 0x10;

// What the handlers saw.
std::vector<uint8_t> received;
std::vector<int> order;  // which COM port's handler ran, in order
// depth goes up on entry to a handler and down on exit, so a maxDepth of 2 would mean that one
// handler started inside another.
int depth = 0, maxDepth = 0;
// Starts as true, so a test that finds it false knows that a handler ran and saw the flag cleared.
bool flagInsideHandler = true;
bool sendEoi = true;

// The handlers are plain functions and can capture nothing, so they report through globals that
// outlive a Bench. A test that reads them calls this first, or it would see the bytes of the test
// before.
void Reset() {
    received.clear();
    order.clear();
    depth = maxDepth = 0;
    flagInsideHandler = true;
    sendEoi = true;
}

// A receive handler like the driver's: take the byte, acknowledge at the 8259.
void Com1Handler() {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    flagInsideHandler = InterruptsEnabled();
    order.push_back(1);
    // Reading Data takes the byte out of the UART and makes room for the next one waiting in the
    // line.
    received.push_back(PortIn(Com1 + UartReg::Data));
    // Without the EOI the IRQ stays in service at the 8259 and holds back the next one.
    if (sendEoi) PortOut(Pic::Command, Pic::NonSpecificEoi);
    --depth;
}

void Com2Handler() {
    order.push_back(2);
    received.push_back(PortIn(Com2 + UartReg::Data));
    PortOut(Pic::Command, Pic::NonSpecificEoi);
}

// A handler that lets interrupts in early and touches the port again, as some drivers
// do: the machine must not start a second handler inside it.
void ReentrantHandler() {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    received.push_back(PortIn(Com1 + UartReg::Data));
    // From here the CPU flag no longer holds anything back, and after the EOI below neither does
    // the 8259. The two LSR reads give the machine a chance to start a second handler in each of
    // these states.
    EnableInterrupts();
    PortIn(Com1 + UartReg::Lsr);
    PortOut(Pic::Command, Pic::NonSpecificEoi);
    PortIn(Com1 + UartReg::Lsr);
    --depth;
}

// The four conditions between a received byte and its handler: the UART's interrupt enable, the
// OUT2 line, the 8259's mask and the CPU's interrupt flag. By default all are open.
struct Gates {
    bool ier = true, out2 = true, unmasked = true, interruptFlag = true;
};

// Program a COM port as the driver does, with each of the four gates chosen.
void OpenPort(uint16_t base, uint8_t vector, uint8_t irqBit, InterruptHandler handler, const Gates& g = {}) {
    // The vector goes in before the port is enabled and unmasked, since a waiting request may be
    // taken as soon as the last gate opens.
    SetIntVec(vector, VectorFor(handler));
    PortOut(base + UartReg::Mcr, static_cast<uint8_t>(Mcr::Dtr | Mcr::Rts | (g.out2 ? Mcr::Out2 : 0)));
    PortOut(base + UartReg::Ier, g.ier ? Ier::RxData : 0);
    // Only this port's bit is cleared, so that a port opened earlier stays unmasked. From 0xB8,
    // opening COM1 gives 0xA8, and COM2 after it 0xA0.
    uint8_t mask = PortIn(Pic::Mask);
    PortOut(Pic::Mask, g.unmasked ? static_cast<uint8_t>(mask & ~irqBit) : mask);
    if (!g.interruptFlag) DisableInterrupts();
}

TEST(Interrupts, RunTheVectorOnlyWhenEveryGateAllows) {
    // First all gates open, then each one closed by itself, so that a gate the machine ignores
    // shows up as its own failed case.
    const Gates cases[] = {
        {true, true, true, true},  {false, true, true, true}, {true, false, true, true},
        {true, true, false, true}, {true, true, true, false},
    };
    for (const Gates& g : cases) {
        SCOPED_TRACE(testing::Message() << "ier " << g.ier << " out2 " << g.out2 << " unmasked " << g.unmasked
                                        << " flag " << g.interruptFlag);
        Reset();
        Bench bench;
        bench.Run([&] {
            OpenPort(Com1, Com1Vector, Irq4Bit, Com1Handler, g);
            bench.Com(1).Feed({0x41});
            Delay(1);
        });
        bool all = g.ier && g.out2 && g.unmasked && g.interruptFlag;
        EXPECT_EQ(received, all ? std::vector<uint8_t>{0x41} : std::vector<uint8_t>{});
        // Held back, the byte is still in the UART for a polling reader.
        EXPECT_EQ(platform::UartAt(1).rbrFull, !all);
    }
}

TEST(Interrupts, RequestWhileHeldOffRunsWhenLetIn) {
    Reset();
    Bench bench;
    bench.Run([&] {
        OpenPort(Com1, Com1Vector, Irq4Bit, Com1Handler);
        DisableInterrupts();
        bench.Com(1).Feed({0x10});
        // Time passing and a port read are both occasions on which the machine could take the
        // request; with the flag off neither may.
        Delay(5);
        PortIn(Com1 + UartReg::Lsr);
        EXPECT_TRUE(received.empty());
        // The handler has to run inside this call: the check that follows comes with no delay or
        // port access between.
        EnableInterrupts();
        EXPECT_EQ(received, std::vector<uint8_t>{0x10});
    });
    EXPECT_FALSE(flagInsideHandler);  // the CPU clears its flag when it takes an IRQ
}

TEST(Interrupts, UnmaskingTakesAWaitingRequestAtOnce) {
    Reset();
    Bench bench;
    bench.Run([&] {
        OpenPort(Com1, Com1Vector, Irq4Bit, Com1Handler, {true, true, false, true});
        bench.Com(1).Feed({0x22});
        PortIn(Com1 + UartReg::Lsr);  // the byte reaches the UART; the mask holds it
        EXPECT_TRUE(received.empty());
        // The mask write itself must deliver the waiting request, for nothing else happens before
        // the check.
        PortOut(Pic::Mask, static_cast<uint8_t>(PortIn(Pic::Mask) & ~Irq4Bit));
        EXPECT_EQ(received, std::vector<uint8_t>{0x22});
    });
}

TEST(Interrupts, NoSecondIrqBeforeTheEoi) {
    Reset();
    sendEoi = false;
    Bench bench;
    bench.Run([&] {
        OpenPort(Com1, Com1Vector, Irq4Bit, Com1Handler);
        bench.Com(1).Feed({1, 2, 3});
        Delay(10);
        // Byte 1 was taken but not acknowledged, so bytes 2 and 3 wait although the CPU flag is on
        // again. The in-service register shows IRQ 4 as bit 0x10.
        EXPECT_EQ(received, std::vector<uint8_t>{1});
        EXPECT_EQ(platform::PicInService(), Irq4Bit);
        EXPECT_TRUE(InterruptsEnabled());  // back as it was before the IRQ was taken
        // Set before the EOI goes out: the next request may be taken as soon as IRQ 4 leaves
        // service, and that run must acknowledge for itself or byte 3 would never come.
        sendEoi = true;
        PortOut(Pic::Command, Pic::NonSpecificEoi);  // the late acknowledgement
        Delay(10);
        EXPECT_EQ(received, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(platform::PicInService(), 0);
    });
}

TEST(Interrupts, HandlerThatLetsInterruptsInIsNotNested) {
    Reset();
    Bench bench;
    bench.Run([&] {
        OpenPort(Com1, Com1Vector, Irq4Bit, ReentrantHandler);
        bench.Com(1).Feed({7, 8, 9});
        Delay(1);
        Delay(1);
        Delay(1);
    });
    // The three bytes arriving in order is not enough by itself; nested handlers could deliver
    // them too, but would bring maxDepth to 2.
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(received, (std::vector<uint8_t>{7, 8, 9}));
}

TEST(Interrupts, HigherPriorityIrqIsTakenFirst) {
    Reset();
    Bench bench;
    bench.Run([&] {
        OpenPort(Com1, Com1Vector, Irq4Bit, Com1Handler);
        OpenPort(Com2, Com2Vector, Irq3Bit, Com2Handler);
        // With the flag off both requests collect. COM1 is fed first, so an order of 2, 1 can only
        // come from priority and not from arrival.
        DisableInterrupts();
        bench.Com(1).Feed({0x01});
        bench.Com(2).Feed({0x02});
        PortIn(Com1 + UartReg::Lsr);  // both UARTs now hold a byte
        EnableInterrupts();
    });
    EXPECT_EQ(order, (std::vector<int>{2, 1}));  // IRQ 3 before IRQ 4
}

TEST(Interrupts, BiosDefaultHandlerAcknowledges) {
    Bench bench;
    // Read before any test code installs a handler, so this is the vector the machine starts with;
    // both COM vectors share it.
    InterruptVector power = GetIntVec(Com1Vector);
    EXPECT_NE(power.Handler, nullptr);
    EXPECT_EQ(GetIntVec(Com2Vector), power);
    // 0xB8 is 1011 1000: IRQ 3 and IRQ 4 start masked, and a program has to unmask the one it
    // uses.
    EXPECT_EQ(platform::PicMask(), 0xB8);
    bench.Run([&] {
        Gates g;
        // OpenPort is used here just for its register writes. The null handler is replaced by the
        // saved vector before a byte is fed, so it is not called.
        OpenPort(Com1, Com1Vector, Irq4Bit, nullptr, g);
        SetIntVec(Com1Vector, power);
        bench.Com(1).Feed({0x55});
        Delay(1);
    });
    // The default handler sent the EOI but left the byte where it was.
    EXPECT_EQ(platform::PicInService(), 0);
    EXPECT_TRUE(platform::UartAt(1).rbrFull);
}

TEST(Interrupts, VectorForIsStableAndTellsHandlersApart) {
    EXPECT_EQ(VectorFor(Com1Handler), VectorFor(Com1Handler));
    // Drivers save and compare vectors as segment and offset, so two handlers must differ in at
    // least one of them.
    InterruptVector a = VectorFor(Com1Handler), b = VectorFor(Com2Handler);
    EXPECT_TRUE(a.Segment != b.Segment || a.Offset != b.Offset);
    EXPECT_EQ(a.Handler, &Com1Handler);
}

TEST(Interrupts, BytesWaitInTheLineWhileTheProgramIsBusy) {
    Reset();
    Bench bench;
    std::vector<uint8_t> sent;
    // Multiplying by 7 modulo 256 runs through all 256 values before it repeats, so neighbouring
    // bytes differ and a lost, doubled or swapped byte spoils the comparison.
    for (int i = 0; i < 3000; ++i) sent.push_back(static_cast<uint8_t>(i * 7));
    bench.Run([&] {
        OpenPort(Com1, Com1Vector, Irq4Bit, Com1Handler);
        DisableInterrupts();
        bench.Com(1).Feed(sent);
        Delay(100);  // busy, interrupts off: one byte in the UART, the rest in the line
        EXPECT_EQ(bench.Com(1).Pending(), sent.size() - 1);
        // The loop after this also stops at 10000 ms of bench time, so a lost byte ends in a
        // failed comparison and not in an endless wait.
        EnableInterrupts();
        while (received.size() < sent.size() && bench.NowMs() < 10000) Delay(1);
    });
    EXPECT_EQ(received, sent);
}

TEST(PortBus, TraceRecordsReadsAndWrites) {
    Bench bench;
    bench.Run([] {
        PortIn(Com1 + UartReg::Lsr);  // opens the line before the trace starts
        platform::StartPortTrace();
        PortOut(Com1 + UartReg::Scratch, 0x5A);
        uint8_t s = PortIn(Com1 + UartReg::Scratch);
        PortOut(Pic::Mask, 0xA8);
        // No device answers at this port: the read gives 0xFF and is still recorded.
        PortIn(0x0300);
        platform::StopPortTrace();
        PortIn(Com1 + UartReg::Scratch);
        EXPECT_EQ(s, 0x5A);
    });
    // The first field is true for a write. The LSR read before the start and the scratch read
    // after the stop must both be absent.
    const std::vector<PortAccess> expected = {
        {true, Com1 + UartReg::Scratch, 0x5A},
        {false, Com1 + UartReg::Scratch, 0x5A},
        {true, Pic::Mask, 0xA8},
        {false, 0x0300, 0xFF},
    };
    EXPECT_EQ(platform::PortTrace(), expected);
}

TEST(PortBus, LineOpensOnFirstAccessToItsUart) {
    Bench bench;
    bench.Run([&] {
        // An access outside the UARTs opens no line, and one to COM2 leaves COM1 alone.
        PortIn(0x0300);
        EXPECT_FALSE(bench.Com(2).opened);
        PortIn(Com2 + UartReg::Scratch);
        EXPECT_TRUE(bench.Com(2).opened);
        EXPECT_FALSE(bench.Com(1).opened);
        Halt(0);
    });
    EXPECT_TRUE(bench.Com(2).closed);  // handed back at the end of the program
    // COM1 was not opened, so the end of the program has nothing to hand back there.
    EXPECT_FALSE(bench.Com(1).closed);
}

// Output a failed run has not sent is dropped before the line closes; a success drains it.
TEST(PortBus, OnlyAFailedEndDropsTheLinesUnsentOutput) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool dropped;
    } cases[] = {
        {"exit 0", [] { Halt(0); }, false},
        {"exit 1", [] { Halt(1); }, true},
        {"run-time error", [] { RunError(101); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.Run([&] {
            // Opens the line, since the end of the program deals only with lines that are open.
            PortIn(Com2 + UartReg::Scratch);
            c.end();
        });
        EXPECT_TRUE(bench.Com(2).closed);
        EXPECT_EQ(bench.Com(2).outputDropped, c.dropped);
    }
}

TEST(Uart, DivisorLatchSharesDataAndIer) {
    Bench bench;
    bench.Run([] {
        // Set before the latch is switched in, so that the 0x00 written to the same address below
        // would show if it reached IER instead of the divisor's high byte.
        PortOut(Com1 + UartReg::Ier, Ier::RxData);
        PortOut(Com1 + UartReg::Lcr, 0x83);  // DLAB, 8N1
        PortOut(Com1 + UartReg::Data, 0x01);
        PortOut(Com1 + UartReg::Ier, 0x00);  // 115200 baud
        EXPECT_EQ(PortIn(Com1 + UartReg::Data), 0x01);
        EXPECT_EQ(PortIn(Com1 + UartReg::Ier), 0x00);
        // 0x03 is 0x83 without the DLAB bit 0x80: the two addresses mean data and IER again, and
        // IER still holds its earlier value.
        PortOut(Com1 + UartReg::Lcr, 0x03);
        EXPECT_EQ(PortIn(Com1 + UartReg::Ier), Ier::RxData);
    });
    platform::UartState s = platform::UartAt(1);
    EXPECT_EQ(s.dll, 0x01);
    EXPECT_EQ(s.dlm, 0x00);
    EXPECT_EQ(s.ier, Ier::RxData);
    EXPECT_EQ(s.lcr, 0x03);
    EXPECT_TRUE(bench.Com(1).sent.empty());  // divisor writes are not data
}

TEST(Uart, LineStatusShowsDataReadyAndThrEmpty) {
    Bench bench;
    bench.Run([&] {
        EXPECT_EQ(PortIn(Com1 + UartReg::Lsr), Lsr::ThrEmpty | Lsr::TxEmpty);
        bench.Com(1).Feed({0x61});
        EXPECT_EQ(PortIn(Com1 + UartReg::Lsr) & Lsr::DataReady, Lsr::DataReady);
        // The byte is there, but IIR names only sources that IER enables, so a polling program
        // sees it in LSR alone.
        EXPECT_EQ(PortIn(Com1 + UartReg::Iir), Iir::NonePending);  // IER 0
        EXPECT_EQ(PortIn(Com1 + UartReg::Data), 0x61);
        EXPECT_EQ(PortIn(Com1 + UartReg::Lsr) & Lsr::DataReady, 0);

        bench.Com(1).canTransmit = false;
        // While the line takes no more output, ThrEmpty stays clear; a driver that waits for that
        // bit before writing sends nothing.
        EXPECT_EQ(PortIn(Com1 + UartReg::Lsr) & Lsr::ThrEmpty, 0);
        EXPECT_EQ(bench.Com(1).waitWritableCalls, 1);  // the spinning driver yielded
        bench.Com(1).canTransmit = true;
        PortOut(Com1 + UartReg::Data, 'x');
    });
    EXPECT_EQ(bench.Com(1).sent, std::vector<uint8_t>{'x'});
}

TEST(Uart, IirReportsAPendingReceiveInterrupt) {
    Bench bench;
    bench.Run([&] {
        PortOut(Com1 + UartReg::Ier, Ier::RxData);
        // No handler is installed and the mask is left closed, so IIR is seen to follow IER and
        // the receive buffer whatever the 8259 does.
        EXPECT_EQ(PortIn(Com1 + UartReg::Iir), Iir::NonePending);
        bench.Com(1).Feed({0x01});
        EXPECT_EQ(PortIn(Com1 + UartReg::Iir), Iir::RxData);
        PortIn(Com1 + UartReg::Data);
        EXPECT_EQ(PortIn(Com1 + UartReg::Iir), Iir::NonePending);
    });
}

TEST(Uart, ModemStatusDeltasLatchAndClearOnRead) {
    struct Case {
        const char* name;
        void (*change)(platform::ScriptedLine&);
        uint8_t delta;
        uint8_t lineBit;
    };
    const Case cases[] = {
        {"carrier lost", [](platform::ScriptedLine& l) { l.carrier = false; }, Msr::DeltaDcd, Msr::Dcd},
        {"CTS dropped", [](platform::ScriptedLine& l) { l.cts = false; }, Msr::DeltaCts, Msr::Cts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.Run([&] {
            // The first read takes the lines as they stand for its baseline; a later change is
            // measured against it.
            uint8_t first = PortIn(Com1 + UartReg::Msr);
            EXPECT_EQ(first, Msr::Cts | Msr::Dsr | Msr::Dcd);  // found that way: no deltas
            c.change(bench.Com(1));
            // One read gives both halves: the delta bit says that the line changed, the level bit
            // that it is now low.
            uint8_t changed = PortIn(Com1 + UartReg::Msr);
            EXPECT_EQ(changed & c.delta, c.delta);
            EXPECT_EQ(changed & c.lineBit, 0);
            EXPECT_EQ(PortIn(Com1 + UartReg::Msr) & 0x0F, 0);  // cleared by the read
        });
    }
}

TEST(Uart, ModemControlDrivesTheLine) {
    Bench bench;
    bench.Run([&] {
        PortOut(Com1 + UartReg::Mcr, Mcr::Dtr | Mcr::Out2);
        EXPECT_TRUE(bench.Com(1).dtr);
        EXPECT_FALSE(bench.Com(1).rts);
        // A write replaces the whole register, so DTR falls because its bit is left out, not
        // because of a separate command.
        PortOut(Com1 + UartReg::Mcr, Mcr::Rts);
        EXPECT_FALSE(bench.Com(1).dtr);
        EXPECT_TRUE(bench.Com(1).rts);
        EXPECT_EQ(PortIn(Com1 + UartReg::Mcr), Mcr::Rts);
    });
}

}  // namespace
