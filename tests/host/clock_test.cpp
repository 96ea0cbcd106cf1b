// The host clock's waits on a real line: a pty whose other end the test holds. Times are
// checked only as bounds that a loaded machine cannot break (a wait that should end early
// ends well before its generous limit; one that should run out does not end before it).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/host/clock.h"
#include "platform/host/hostutil.h"
#include "platform/host/line.h"
#include "platform/host/wiring.h"
#include "tests/host/testing_host.h"

namespace {

using namespace platform::host;

constexpr uint64_t LongUs = 5'000'000;  // a wait that must end early ends long before this

struct ClockOnPty : testing::Test {
    testing_host::PtyPair pty;
    HostLine line{"COM1", ParseWiring(pty.slavePath)};
    HostClock clock;

    void SetUp() override {
        line.Open();
        clock.Watch(&line);
    }
    void TearDown() override { line.Close(); }

    // How long a wait until LongUs from now took, in microseconds.
    uint64_t TimedWait(bool wakeOnInput, uint64_t forUs = LongUs) {
        const uint64_t start = MonotonicUs();
        clock.Wait(start + forUs, wakeOnInput);
        return MonotonicUs() - start;
    }
    void Put(const std::string& bytes) {
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the line has for the program after the wait, read at its next Service.
    std::string Taken() {
        line.Service(MonotonicUs());
        std::string got;
        while (line.HasInput()) got += static_cast<char>(line.Receive());
        return got;
    }
};

}  // namespace

TEST_F(ClockOnPty, InputEndsAWaitThatWakesOnInput) {
    Put("C");
    EXPECT_LT(TimedWait(true), LongUs / 2);
    EXPECT_EQ(Taken(), "C");
}

TEST_F(ClockOnPty, AWaitRunsItsTimeWithoutInputOrWhenNotWakingOnIt) {
    EXPECT_GE(TimedWait(true, 30'000), 30'000u);
    Put("x");
    EXPECT_GE(TimedWait(false, 30'000), 30'000u) << "input does not end a wait that does not wake on it";
    EXPECT_EQ(Taken(), "x");
}

TEST_F(ClockOnPty, OutputDrainsWhileTheProgramWaits) {
    // Fewer bytes than a flush: they sit in the line's buffer until something writes them.
    for (char c : std::string("ACK")) line.Transmit(static_cast<uint8_t>(c));
    TimedWait(false, 20'000);
    pollfd p{pty.master, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 0), 0) << "the wait wrote the buffered output";
    char buf[8] = {};
    EXPECT_EQ(read(pty.master, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ACK");
}

TEST_F(ClockOnPty, AHangUpEndsTheWaitAndDropsTheCarrier) {
    pty.CloseMaster();
    EXPECT_LT(TimedWait(true), LongUs / 2);
    const uint64_t giveUpAt = MonotonicUs() + LongUs;
    while (line.Carrier() && MonotonicUs() < giveUpAt) {
        clock.Wait(MonotonicUs() + 10'000, true);
        line.Service(MonotonicUs());
    }
    EXPECT_FALSE(line.Carrier());
}

TEST_F(ClockOnPty, APendingBreakSignalEndsTheWaitAndEmptiesTheWakePipe) {
    int wake[2];
    ASSERT_EQ(pipe2(wake, O_NONBLOCK), 0);  // as the host makes it
    clock.SetWakeFd(wake[0]);
    ASSERT_EQ(write(wake[1], "\1", 1), 1);  // what the signal handler does
    platform::PendingBreakSignal.store(15);
    EXPECT_LT(TimedWait(true), LongUs / 2);
    platform::PendingBreakSignal.store(0);
    pollfd p{wake[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the wake byte was read";
    clock.SetWakeFd(-1);
    close(wake[0]);
    close(wake[1]);
}
