// The driver on a real line: COM1 wired to a pty whose other end the test holds, with the
// host's own clock. Waits are bounded by generous limits on the condition, never on speed.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/host/clock.h"
#include "platform/host/line.h"
#include "platform/host/wiring.h"
#include "platform/machine.h"
#include "serial/serial_port.h"
#include "tests/host/testing_host.h"
#include "tests/testing_program.h"

namespace {

[[noreturn]] void NoEnd(int, bool) { std::abort(); }  // nothing here ends the program

// Returns early with what it has after five seconds without data, at end of file or on a read
// error, and may return more than want, since a read takes whatever is there. Callers compare the
// whole text.
std::string ReadFor(int fd, size_t want) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, 5000) > 0) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(SerialDriverOnPty, BytesFlowInOrderBothWaysAndHangUpDropsCarrier) {
    testing_host::PtyPair pty;
    const int master = pty.master;
    ASSERT_GE(master, 0);
    const std::string slavePath = pty.slavePath;

    platform::host::HostLine line("COM1", platform::host::ParseWiring(slavePath));
    platform::host::HostClock clock;
    clock.Watch(&line);
    platform::Wiring wiring;
    wiring.clock = &clock;
    wiring.com[0] = &line;
    wiring.end = NoEnd;
    platform::Install(wiring);
    platform::ResetMachine();
    testing_program::ResetProgramState();
    testing_program::TakePort(1);
    EXPECT_TRUE(CarrierOn());

    std::string in;
    // The term i / 256 shifts the pattern from one block of 256 to the next: byte 0 is 0x00 and
    // byte 256 is 0x01. A lost or repeated block therefore shows, and control values are among the
    // bytes.
    for (int i = 0; i < 600; ++i) {
        in += static_cast<char>(i * 31 + i / 256);
    }
    ASSERT_EQ(write(master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    std::string read;
    for (size_t i = 0; i < in.size(); ++i) {
        int16_t value = -1;
        ReadByte(value, 5);
        // Nothing came within the limit. The short text then fails the comparison below.
        if (value < 0) {
            break;
        }
        read += static_cast<char>(value);
    }
    EXPECT_EQ(read, in);

    for (const char c : std::string("KESTREL")) {
        SendRaw(static_cast<uint8_t>(c));
    }
    SendRepeat(0x18, 3);
    line.Flush();
    EXPECT_EQ(ReadFor(master, 10), "KESTREL\x18\x18\x18");

    pty.CloseMaster();
    bool carrier = true;
    // The hang-up reaches the driver some time after the close, so the carrier is polled, with a
    // pause between looks, until it drops.
    for (int i = 0; i < 5000 && carrier; ++i) {
        Delay(1);
        carrier = CarrierOn();
    }
    EXPECT_FALSE(carrier);
    int16_t value = 0;
    ReadByte(value, 1);
    EXPECT_EQ(value, -1);

    // The order matters: the port is restored while the line is still wired, and the empty wiring
    // replaces the pointers to line and clock before these locals go out of scope.
    RestorePort();
    line.Close();
    platform::Install(platform::Wiring{});
    platform::ResetMachine();
}

}  // namespace
