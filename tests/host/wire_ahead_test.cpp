// What a host line lets ahead of its wire, against a clock the table sets: each row writes
// what it says, lets the line look at the host's queue when one is due (the queue then
// holds what the row says), and checks whether the program may write, and how long a
// program held there waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/wire_ahead.h"

namespace {

using platform::host::WireAhead;

constexpr uint64_t MaxWaitUs = 40'000;

struct Step {
    uint64_t atUs;
    size_t wrote;     // bytes that went to the host at atUs
    long hostQueue;   // what the host's queue holds if looked at (below zero: it cannot tell)
    size_t buffered;  // what the line still holds itself
    bool may;
    uint64_t waitUs = 0;  // when held: the wait until the line looks again (0: not checked)
};

struct Case {
    const char* name;
    uint32_t bytesPerSecond;
    bool countsQueue;
    size_t limit;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WireAheadTable : public testing::TestWithParam<Case> {};

TEST_P(WireAheadTable, HoldsTheProgramAtTheLimitUntilAQuarterHasGone) {
    const Case& c = GetParam();
    WireAhead ahead(c.bytesPerSecond, c.countsQueue);
    EXPECT_EQ(ahead.Limit(), c.limit);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("row " + std::to_string(i + 1) + ", at " + std::to_string(s.atUs) + " us");
        if (s.wrote > 0) ahead.Wrote(s.wrote, s.atUs);
        if (ahead.QueueDue(s.atUs)) ahead.Queued(s.hostQueue, s.atUs);
        EXPECT_EQ(ahead.MayWrite(s.buffered, s.atUs), s.may);
        if (s.waitUs != 0) {
            EXPECT_EQ(ahead.WaitUs(s.buffered, s.atUs, MaxWaitUs), s.waitUs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WireAheadTable,
    testing::Values(
        // 9600 baud: 960 bytes a second, 20 ms is 19 bytes, so the least, 64; the low mark 48.
        Case{"Rate9600",
             960,
             false,
             64,
             {
                 {0, 70, -1, 0, false, 21876},  // 69 ahead: held until 21 have gone
                 {20'000, 0, -1, 0, false},     // 50 ahead, still above the low mark
                 {22'000, 0, -1, 0, true},      // 48 ahead
                 {22'000, 0, -1, 20, false},    // the line's own buffer counts too
                 {100'000, 0, -1, 0, true},     // the wire is idle
                 {100'000, 10, -1, 0, true},    // an idle wire banks no time: 9 ahead
             }},
        // 115200 baud: 11520 bytes a second, 20 ms is 230 bytes; the low mark 172.
        Case{"Rate115200",
             11520,
             false,
             230,
             {
                 {0, 229, -1, 0, true},
                 {0, 2, -1, 0, false, 5035},  // 230 ahead
                 {5000, 0, -1, 0, false},     // 173
                 {5100, 0, -1, 0, true},      // 172
             }},
        // A socket: no rate, 1 KiB of what it has not sent, looked at every millisecond and
        // counted up by the writes between.
        Case{"SocketQueue",
             0,
             true,
             1024,
             {
                 {0, 1000, 1000, 0, true},
                 {0, 24, 1024, 0, false, 1000},  // the writes since the look count
                 {500, 0, 0, 0, false},          // the next look is not due yet
                 {1000, 0, 800, 0, false},
                 {2000, 0, 768, 0, true},
                 {2000, 0, 0, 300, false},  // the line's own buffer counts too
                 {3000, 0, -1, 0, true},    // a count the host could not give is nothing
             }},
        // A tty: the wire's progress at its speed, or its queue where that is more (output
        // held by flow control does not move however long it waits).
        Case{"TtyQueueAboveTheWire",
             960,
             true,
             64,
             {
                 {0, 30, 70, 0, false, 22917},
                 {50'000, 0, 70, 0, false},
                 {51'000, 0, 40, 0, true},
             }},
        // A line that counts nothing (a pipe): only the line's own buffer bounds it.
        Case{"Uncounted", 0, false, 0, {{0, 100'000, -1, 4096, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
