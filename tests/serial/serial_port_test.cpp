// The serial driver on the bench: virtual time, a scripted far end, the UART and 8259
// state and the port-access trace as the hardware sees them.
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/bench.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/uart_regs.h"
#include "tests/testing_program.h"

namespace {

// The globals are reset once for each test, not for each call of Program. The bench is a member,
// so its clock and lines carry on when a test runs Program several times.
class SerialDriver : public ::testing::Test {
protected:
    void SetUp() override { testing_program::ResetProgramState(); }

    // Runs driver code as the program would run it; the body must not end the program.
    void Program(const std::function<void()>& body) { EXPECT_EQ(bench.Run(body), -1); }

    void TakePort(uint8_t number) { testing_program::TakePort(number); }

    // Entry points until the far end has handed every scheduled byte to the UART.
    void DrainLine(int com) {
        // The bench runs on virtual time, so the scheduled bytes arrive only while the program
        // pauses; a loop without Delay would never end.
        while (bench.Com(com).Pending() > 0) {
            Delay(1);
        }
        // Pending is 0 as soon as the last byte is handed over. One more pause lets the receive
        // handler store it before the test looks at RxCount or RxBuffer.
        Delay(1);
    }

    platform::Bench bench;
};

// The term i / 256 keeps the pattern from repeating every 256 bytes. Byte 0 is 0x00 and byte 4096
// is 0x10, so a new byte that overwrote the oldest one in a full ring would be noticed.
std::vector<uint8_t> Pattern(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

TEST_F(SerialDriver, RingWrapsAfter4096BytesAndStoresThe4097thAtPositionOne) {
    Program([&] {
        TakePort(1);
        const std::vector<uint8_t> bytes = Pattern(RxBufferSize);
        bench.Com(1).Feed(bytes);
        for (size_t i = 0; i < bytes.size(); ++i) {
            int16_t value = -1;
            ReadByte(value, 1);
            ASSERT_EQ(value, bytes[i]) << "byte " << i;
        }
        // Positions run from 1, not 0. After 4096 bytes in and out both indexes have gone once
        // round and are back at the first position.
        EXPECT_EQ(RxHead, 1);
        EXPECT_EQ(RxTail, 1);
        EXPECT_EQ(RxCount, 0);
        EXPECT_FALSE(RxReady);

        bench.Com(1).Feed({0xAB});
        DrainLine(1);
        // The next byte lands at position 1 again and moves the head to 2; position 0 is not part
        // of the round.
        EXPECT_EQ(RxBuffer[1], 0xAB);
        EXPECT_EQ(RxHead, 2);
        int16_t value = -1;
        ReadByte(value, 0);
        EXPECT_EQ(value, 0xAB);
    });
}

TEST_F(SerialDriver, FullRingDropsTheNewByteAndKeepsTheWaitingOnes) {
    Program([&] {
        TakePort(2);
        // Ten bytes more than the ring holds, so the last ten find it full.
        const std::vector<uint8_t> bytes = Pattern(RxBufferSize + 10);
        bench.Com(2).Feed(bytes);
        DrainLine(2);
        EXPECT_EQ(RxCount, RxBufferSize);
        for (size_t i = 0; i < RxBufferSize; ++i) {
            int16_t value = -1;
            ReadByte(value, 0);
            // The waiting bytes come out from the oldest on, unchanged, which shows that the
            // overflow did not move the tail.
            ASSERT_EQ(value, bytes[i]) << "byte " << i;
        }
        int16_t value = 0;
        ReadByte(value, 0);
        // The ten surplus bytes were dropped on arrival and do not turn up once there is room.
        EXPECT_EQ(value, -1);
        EXPECT_FALSE(RxReady);
    });
}

TEST_F(SerialDriver, ReadWithZeroSecondsNeverWaits) {
    Program([&] {
        TakePort(1);
        const uint64_t before = bench.NowUs();
        int16_t value = 0;
        ReadByte(value, 0);
        EXPECT_EQ(value, -1);
        // Checked in microseconds, so that even a single pause would show.
        EXPECT_EQ(bench.NowUs(), before);

        bench.Com(1).Feed({0x00});
        DrainLine(1);
        ReadByte(value, 0);
        EXPECT_EQ(value, 0x00);  // a zero byte is data, not "nothing"
    });
}

TEST_F(SerialDriver, ReadWithoutCarrierDropsWaitingByte) {
    Program([&] {
        TakePort(1);
        bench.Com(1).Feed({0x41, 0x42});
        DrainLine(1);
        ASSERT_EQ(RxCount, 2);
        // Both bytes are already in the ring when the carrier goes, so what is tested is the
        // reading and not the arrival.
        bench.Com(1).carrier = false;
        const uint64_t before = bench.NowUs();
        int16_t value = 0;
        ReadByte(value, 10);
        EXPECT_EQ(value, -1);
        EXPECT_EQ(bench.NowUs(), before) << "no carrier: no wait";
        EXPECT_EQ(RxCount, 1) << "the byte read as the carrier dropped is gone";
        bench.Com(1).carrier = true;
        // One byte is lost for the failed read, not the whole ring: 0x42 is still there once the
        // carrier is back.
        ReadByte(value, 0);
        EXPECT_EQ(value, 0x42);
    });
}

// The line is told what is still to come beyond the bytes the ring and the UART hold,
// and a wait that times out withdraws it.
TEST_F(SerialDriver, ExpectedBytesCountWhatIsHeldAndATimeoutWithdrawsThem) {
    Program([&] {
        TakePort(1);
        bench.Com(1).Feed({0x01, 0x02, 0x03});
        DrainLine(1);
        ASSERT_EQ(RxCount, 3);
        ExpectInput(10);
        // Three of the ten are held, so seven are still to come.
        EXPECT_EQ(bench.Com(1).expected, 7u);
        ExpectInput(2);
        // Two expected with three held gives 0. The count is unsigned, and a plain subtraction
        // would wrap to a huge number.
        EXPECT_EQ(bench.Com(1).expected, 0u);
        ExpectInput(10);
        int16_t value = 0;
        for (int i = 0; i < 3; ++i) ReadByte(value, 1);
        EXPECT_EQ(bench.Com(1).expected, 7u) << "a byte that was there withdraws nothing";
        // The ring is empty now, so this read waits its full second and times out, which takes the
        // announcement of seven bytes back.
        ReadByte(value, 1);
        EXPECT_EQ(value, -1);
        EXPECT_EQ(bench.Com(1).expected, 0u);
    });
}

TEST_F(SerialDriver, OneSecondTimeoutIs1024Pauses) {
    Program([&] {
        TakePort(1);
        const uint64_t before = bench.NowUs();
        int16_t value = 0;
        ReadByte(value, 1);
        EXPECT_EQ(value, -1);
        const uint64_t waited = bench.NowUs() - before;
        // A pause is one millisecond, so 1024 of them are 1,024,000 microseconds; a wait of
        // exactly 1000 ms would fail here.
        EXPECT_GE(waited, 1024000u);
        EXPECT_LT(waited, 1030000u);
    });
}

TEST_F(SerialDriver, ByteArrivingDuringTheWaitEndsItAtOnce) {
    Program([&] {
        TakePort(1);
        const uint64_t start = bench.NowMs();
        bench.Com(1).FeedAt(start + 300, {0x55});
        int16_t value = 0;
        ReadByte(value, 5);
        EXPECT_EQ(value, 0x55);
        EXPECT_GE(bench.NowMs(), start + 300);
        // The read was allowed five seconds. Returning within 2 ms of the arrival shows that the
        // ring is looked at between single pauses.
        EXPECT_LE(bench.NowMs(), start + 302);
    });
}

TEST_F(SerialDriver, CarrierLostDuringTheWaitEndsItAtOnce) {
    Program([&] {
        TakePort(1);
        const uint64_t start = bench.NowMs();
        // The loss falls two seconds into a wait of fifteen, so the carrier has to be tested
        // during the wait and not just at its start.
        bench.Com(1).carrierLostAtMs = start + 2000;
        int16_t value = 0;
        ReadByte(value, 15);
        EXPECT_EQ(value, -1);
        EXPECT_GE(bench.NowMs(), start + 2000);
        EXPECT_LE(bench.NowMs(), start + 2002);
    });
}

TEST_F(SerialDriver, RxReadyStaysSetUntilTheLastWaitingByteIsRead) {
    Program([&] {
        TakePort(1);
        EXPECT_FALSE(RxReady);
        bench.Com(1).Feed({1, 2});
        DrainLine(1);
        EXPECT_TRUE(RxReady);
        int16_t value = 0;
        ReadByte(value, 0);
        // One of the two bytes is still waiting, so the flag must not be cleared by the first
        // read.
        EXPECT_TRUE(RxReady);
        ReadByte(value, 0);
        EXPECT_FALSE(RxReady);
        bench.Com(1).Feed({3});
        DrainLine(1);
        // A flush has to clear the flag together with the count; otherwise RxReady would announce
        // a byte that is no longer there.
        FlushRx();
        EXPECT_FALSE(RxReady);
        EXPECT_EQ(RxCount, 0);
    });
}

TEST_F(SerialDriver, SendRepeatSendsCountBytesAndZeroSendsNothing) {
    Program([&] {
        TakePort(3);
        SendRepeat(0x18, 0);
        EXPECT_TRUE(bench.Com(3).sent.empty());
        SendRepeat(0x18, 5);
        SendRaw(0x06);
        EXPECT_EQ(bench.Com(3).sent, (std::vector<uint8_t>{0x18, 0x18, 0x18, 0x18, 0x18, 0x06}));
    });
}

// CTS falls after the third byte: the fourth and fifth each wait for CTS on their own
// and each is given up after the limit, so the wait is made before every byte.
TEST_F(SerialDriver, SendRepeatAwaitsCtsBeforeEveryByteAndGivesUpAfterTheLimit) {
    Program([&] {
        TakePort(1);
        platform::ScriptedLine& line = bench.Com(1);
        // Called after the byte has been added to sent, so CTS drops once the third byte is out
        // and the fourth is the first to find it off.
        line.onTransmit = [&](uint8_t) {
            if (line.sent.size() == 3) {
                line.cts = false;
            }
        };
        const uint64_t start = bench.NowMs();
        SendRepeat(0x43, 5);
        EXPECT_EQ(line.sent.size(), 3u);
        const uint64_t waited = bench.NowMs() - start;
        // Two bytes are given up, each after the full limit. A single wait for the whole run would
        // take half this time.
        EXPECT_GE(waited, 2 * uint64_t{CtsWaitLimitMs});
        EXPECT_LT(waited, 2 * uint64_t{CtsWaitLimitMs} + 200);
    });
}

TEST_F(SerialDriver, CtsWaitEndsAtOnceWhenCarrierIsLost) {
    Program([&] {
        TakePort(1);
        bench.Com(1).cts = false;
        // With CTS off alone the byte would be held for the whole limit. Without a carrier there
        // is no one to raise CTS, so the wait is left and the byte is not sent.
        bench.Com(1).carrier = false;
        const uint64_t start = bench.NowMs();
        SendRaw(0x41);
        EXPECT_TRUE(bench.Com(1).sent.empty());
        EXPECT_LT(bench.NowMs() - start, 5u);
    });
}

// A cancel key (Ctrl-X or Ctrl-C) ends each of the driver's waits within a pause and
// stays for the caller to take; any other key is dropped and ends nothing.
TEST_F(SerialDriver, CancelKeyEndsEveryWaitAndWaitsToBeTaken) {
    struct Case {
        const char* name;
        char key;
        bool cancels;
        // A plain function pointer, so the lambdas in the table cannot capture anything and
        // declare their own variables.
        void (*wait)();
    };
    const Case cases[] = {
        {"ReadByte", 24, true,
         [] {
             int16_t value = 0;
             ReadByte(value, 10);
             EXPECT_EQ(value, -1);
         }},
        {"ReadByteCtrlC", 3, true,
         [] {
             int16_t value = 0;
             ReadByte(value, 10);
         }},
        {"ReadByteOtherKey", 'x', false,
         [] {
             int16_t value = 0;
             ReadByte(value, 10);
         }},
        {"ByteWithin", 24, true, [] { EXPECT_FALSE(ByteWithin(10000)); }},
        {"CtsWait", 24, true, [] { SendRaw(0x41); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so a key held over from one case is cleared here
        // before the next.
        CancelKeyHeld = false;
        Program([&] {
            TakePort(1);
            CheckBreak = false;  // as start-up leaves it: Ctrl-C is a key
            // CTS is off just for the row that waits for it, chosen by its name: renaming the row
            // without changing this line would let SendRaw go through at once.
            bench.Com(1).cts = std::string(c.name) != "CtsWait";
            const uint64_t start = bench.NowMs();
            // The key comes half a second into the wait, so a check made only on entry would miss
            // it.
            bench.PressKeyAt(start + 500, c.key);
            c.wait();
            const uint64_t waited = bench.NowMs() - start;
            if (c.cancels) {
                EXPECT_GE(waited, 500u);
                EXPECT_LT(waited, 510u);
                // In the CTS case the byte being waited for is given up and not sent after the
                // cancel.
                EXPECT_TRUE(bench.Com(1).sent.empty());
                EXPECT_TRUE(TakeCancelKey());
            } else {
                // The other key leaves the wait at its full length: ten seconds of 1024 pauses are
                // 10,240 ms.
                EXPECT_GE(waited, 10000u);
            }
            // After a cancel key the call above has already taken it; after 'x' nothing was kept
            // in the first place.
            EXPECT_FALSE(TakeCancelKey()) << "taken once";
        });
    }
}

// What SelectPort and OpenPort must arrive at for one port number. COM1 and COM3 share IRQ 4 and
// vector 0x0C, COM2 and COM4 share IRQ 3 and vector 0x0B.
struct PortCase {
    uint8_t port;
    uint16_t base;
    uint8_t irq;
    uint8_t vector;
    const char* name;
};

class SerialPortTable : public SerialDriver, public ::testing::WithParamInterface<PortCase> {};

TEST_P(SerialPortTable, OpenPortInstallsTheHandlerOnThePortsVectorAndUnmasksOnlyItsIrq) {
    const PortCase c = GetParam();
    Program([&] {
        const uint8_t maskBefore = platform::PicMask();
        // The vector of the other pair of ports, which the take-over must leave as it was.
        const uint8_t otherVector = c.vector == 0x0B ? 0x0C : 0x0B;
        const InterruptVector otherBefore = GetIntVec(otherVector);
        TakePort(c.port);
        EXPECT_EQ(PortBase, c.base);
        EXPECT_EQ(PortIrq, c.irq);
        EXPECT_EQ(PortName, c.name);
        EXPECT_EQ(LsrPort, c.base + 5);
        EXPECT_EQ(MsrPort, c.base + 6);
        EXPECT_EQ(GetIntVec(c.vector), VectorFor(RxInterrupt));
        EXPECT_EQ(GetIntVec(otherVector), otherBefore);
        // A 0 bit in the 8259 mask enables the line, so opening clears one bit and keeps the rest:
        // from 0xB8, IRQ 4 gives 0xA8 and IRQ 3 gives 0xB0.
        EXPECT_EQ(platform::PicMask(), maskBefore & ~(1u << c.irq));
        const platform::UartState uart = platform::UartAt(c.port);
        // On a PC the UART's interrupt reaches the 8259 only with OUT2 on, so DTR and RTS alone
        // would leave the receive handler uncalled.
        EXPECT_EQ(uart.mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
        EXPECT_EQ(uart.ier, Ier::RxData);
        EXPECT_EQ(bench.Com(c.port).inputDiscards, 1) << "what waits on the line goes with the take-over";

        // Bytes reach the ring through the handler on this port's line.
        bench.Com(c.port).Feed({0x7E});
        int16_t value = -1;
        ReadByte(value, 1);
        EXPECT_EQ(value, 0x7E);
    });
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialPortTable,
                         ::testing::Values(PortCase{1, 0x3F8, 4, 0x0C, "COM1:"},
                                           PortCase{2, 0x2F8, 3, 0x0B, "COM2:"},
                                           PortCase{3, 0x3E8, 4, 0x0C, "COM3:"},
                                           PortCase{4, 0x2E8, 3, 0x0B, "COM4:"}),
                         [](const auto& info) { return "COM" + std::to_string(info.param.port); });

TEST_F(SerialDriver, SelectPortOutsideOneToFourKeepsTheSelection) {
    Program([&] {
        PortNumber = 2;
        SelectPort();
        // A valid selection comes first, so that there is something to keep: after the 5 the base,
        // IRQ and name must still be those of COM2.
        PortNumber = 5;
        SelectPort();
        EXPECT_EQ(PortBase, 0x2F8);
        EXPECT_EQ(PortIrq, 3);
        EXPECT_EQ(PortName, "COM2:");
    });
}

// The mask before the run: COM1's IRQ 4 masked (power-on), or already unmasked by
// another program; either way RestorePort puts back exactly what SavePort read.
class SerialRestoreMask : public SerialDriver, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SerialRestoreMask, RestorePortPutsBackMaskVectorAndIer) {
    const uint8_t maskBefore = GetParam();
    Program([&] {
        PortOut(Pic::Mask, maskBefore);
        // A value different from the one OpenPort writes, so a restore that left the port's own
        // setting in place would be noticed.
        PortOut(ComBase::Com1 + UartReg::Ier, Ier::ModemStatus);
        const InterruptVector vectorBefore = GetIntVec(0x0C);
        TakePort(1);
        RestorePort();
        EXPECT_EQ(platform::PicMask(), maskBefore);
        EXPECT_EQ(GetIntVec(0x0C), vectorBefore);
        EXPECT_EQ(platform::UartAt(1).ier, Ier::ModemStatus);
        // DTR, RTS and OUT2 stay on: the far end must not see a hang-up.
        EXPECT_EQ(platform::UartAt(1).mcr, Mcr::Dtr | Mcr::Rts | Mcr::Out2);
    });
}

// 0xB8 has bit 4 set, so IRQ 4 is masked; 0xA8 is the same mask with that bit clear; 0x00 has all
// lines enabled. In the last two a restore that simply masked the port's IRQ again would give the
// wrong value.
INSTANTIATE_TEST_SUITE_P(Masks, SerialRestoreMask, ::testing::Values(0xB8, 0xA8, 0x00));

TEST_F(SerialDriver, RestorePortBeforeSavePortTouchesNothing) {
    Program([&] {
        PortNumber = 1;
        SelectPort();
        const uint8_t maskBefore = platform::PicMask();
        const InterruptVector vectorBefore = GetIntVec(0x0C);
        const uint64_t before = bench.NowMs();
        platform::StartPortTrace();
        // The port is selected but nothing has been saved, so there are no values that could be
        // written back.
        RestorePort();
        platform::StopPortTrace();
        EXPECT_TRUE(platform::PortTrace().empty());
        EXPECT_EQ(platform::PicMask(), maskBefore);
        EXPECT_EQ(GetIntVec(0x0C), vectorBefore);
        // The pause of a real restore is left out too.
        EXPECT_EQ(bench.NowMs(), before);
    });
}

// The value is 0 to match WithoutReadValues, which blanks the value of reads in the recorded
// trace.
platform::PortAccess R(uint16_t address) { return {false, address, 0}; }
platform::PortAccess W(uint16_t address, uint8_t value) { return {true, address, value}; }

// Reads are compared by address only: the values read belong to the hardware model.
std::vector<platform::PortAccess> WithoutReadValues(std::vector<platform::PortAccess> trace) {
    for (platform::PortAccess& access : trace) {
        if (!access.write) {
            access.value = 0;
        }
    }
    return trace;
}

// Returns the accesses of this one step in order. Set-up done outside the step is not in the list,
// and the values of writes are kept.
std::vector<platform::PortAccess> Traced(const std::function<void()>& step) {
    platform::StartPortTrace();
    step();
    platform::StopPortTrace();
    return WithoutReadValues(platform::PortTrace());
}

TEST_F(SerialDriver, TakeOverAndRestoreMakeTheirRegisterStepsInOrder) {
    Program([&] {
        // Known starting values, so that the mask and IER written later can be given as constants:
        // 0xB8 has bit 3, the line of COM2, masked.
        PortOut(Pic::Mask, 0xB8);
        PortOut(0x2F8 + UartReg::Ier, 0x00);
        PortNumber = 2;
        SelectPort();
        FlushRx();

        // SavePort makes four reads and no write: IER, the interrupt mask, LSR and MSR. Taking the
        // port over begins with OpenPort.
        EXPECT_EQ(Traced(SavePort),
                  (std::vector<platform::PortAccess>{R(0x2F9), R(0x21), R(0x2FD), R(0x2FE)}));
        EXPECT_EQ(SavedPicMask, 0xB8);
        EXPECT_EQ(SavedIer, 0x00);

        const uint64_t beforeOpen = bench.NowMs();
        // The mask is read and written back with bit 3 cleared, 0xB8 to 0xB0. MCR gets 0x0B, which
        // is DTR, RTS and OUT2, and IER gets 0x01 for received data. Reading the seven registers
        // then clears conditions left pending in the UART, and the 0x20 to port 0x20 is the
        // end-of-interrupt command.
        EXPECT_EQ(Traced(OpenPort),
                  (std::vector<platform::PortAccess>{R(0x21), W(0x21, 0xB0), W(0x2FC, 0x0B), W(0x2F9, 0x01),
                                                     W(0x2FE, 0x80), R(0x2F8), R(0x2F9), R(0x2FA), R(0x2FB),
                                                     R(0x2FC), R(0x2FD), R(0x2FE), W(0x20, 0x20)}));
        EXPECT_GE(bench.NowMs() - beforeOpen, 500u);

        const uint64_t beforeRestore = bench.NowMs();
        // IER goes back first, so the UART is set as it was before the interrupt mask changes. The
        // mask is written whole, as saved, without reading the current one, and the same clearing
        // reads and end of interrupt follow as in OpenPort.
        EXPECT_EQ(Traced(RestorePort),
                  (std::vector<platform::PortAccess>{W(0x2F9, 0x00), W(0x2FE, SavedMsr), W(0x21, 0xB8),
                                                     R(0x2F8), R(0x2F9), R(0x2FA), R(0x2FB), R(0x2FC),
                                                     R(0x2FD), R(0x2FE), W(0x20, 0x20)}));
        EXPECT_GE(bench.NowMs() - beforeRestore, 500u);
        // The first restore uses up what was saved, so a second call makes no port access and
        // cannot write old values over a later owner's settings.
        EXPECT_TRUE(Traced(RestorePort).empty()) << "what was saved is already back";
    });
}

}  // namespace
