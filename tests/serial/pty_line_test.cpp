// The driver on a real line: COM1 wired to a pty whose other end the test holds, with a
// real clock. Waits are bounded by generous limits on the condition, never on speed.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/host/hostutil.h"
#include "platform/host/line.h"
#include "platform/machine.h"
#include "serial/serial_port.h"

namespace {

// Real time, waking early for input as the host's own clock does.
class RealClock : public platform::Clock {
public:
    explicit RealClock(platform::Line& line) : line_(line) {}
    uint64_t NowUs() override { return platform::host::MonotonicUs(); }
    void Wait(uint64_t untilUs, bool wakeOnInput) override {
        for (uint64_t now = NowUs(); now < untilUs; now = NowUs()) {
            line_.Service(now);
            if (wakeOnInput && line_.HasInput()) {
                return;
            }
            usleep(static_cast<useconds_t>(std::min<uint64_t>(200, untilUs - now)));
        }
    }

private:
    platform::Line& line_;
};

[[noreturn]] void NoEnd(int, bool) { std::abort(); }  // nothing here ends the program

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
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slavePath = ptsname(master);
    {
        // Raw at the test's end too, so bytes come back exactly as sent.
        const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
    }

    platform::host::HostLine line("COM1", platform::host::ParseWiring(slavePath));
    RealClock clock(line);
    platform::Wiring wiring;
    wiring.clock = &clock;
    wiring.com[0] = &line;
    wiring.end = NoEnd;
    platform::Install(wiring);
    platform::ResetMachine();
    PortSaved = false;

    PortNumber = 1;
    SelectPort();
    FlushRx();
    SavePort();
    OpenPort();
    FlushRx();
    EXPECT_TRUE(CarrierOn());

    std::string in;
    for (int i = 0; i < 600; ++i) {
        in += static_cast<char>(i * 31 + i / 256);
    }
    ASSERT_EQ(write(master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    std::string read;
    for (size_t i = 0; i < in.size(); ++i) {
        int16_t value = -1;
        ReadByte(value, 5);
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

    close(master);
    bool carrier = true;
    for (int i = 0; i < 5000 && carrier; ++i) {
        Delay(1);
        carrier = CarrierOn();
    }
    EXPECT_FALSE(carrier);
    int16_t value = 0;
    ReadByte(value, 1);
    EXPECT_EQ(value, -1);

    RestorePort();
    line.Close();
    platform::Install(platform::Wiring{});
    platform::ResetMachine();
}

}  // namespace
