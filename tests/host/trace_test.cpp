// The line trace in front of a scripted line: what reaches the file, entry by entry, in
// the cable log's form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "platform/host/trace.h"
#include "tests/host/testing_host.h"

using platform::Line;
using platform::host::LineTrace;
using platform::host::TracedLine;
namespace ModemLine = platform::ModemLine;
namespace TraceLimits = platform::host::TraceLimits;
using testing_host::Slurp;

namespace {

// A line whose input, modem lines and output the test sets and reads.
class ScriptedLine : public Line {
public:
    std::deque<uint8_t> input;
    std::string output;
    uint8_t modem = ModemLine::Dcd | ModemLine::Cts | ModemLine::Dsr;
    bool opened = false;
    bool closed = false;

    void Open() override { opened = true; }
    void Close() override { closed = true; }
    int Receive() override {
        if (input.empty()) return -1;
        const int byte = input.front();
        input.pop_front();
        return byte;
    }
    bool HasInput() override { return !input.empty(); }
    bool CanTransmit() override { return true; }
    void Transmit(uint8_t byte) override { output += static_cast<char>(byte); }
    uint8_t ModemLines() override { return modem; }
};

struct TraceFile {
    std::string path =
        testing::TempDir() + "kestrel_trace_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    TraceFile() { std::remove(path.c_str()); }
    ~TraceFile() { std::remove(path.c_str()); }
};

constexpr uint64_t StartUs = 5'000'000;  // the clock does not start at zero

}  // namespace

// Bytes each way, the modem lines and the line's life, each in the cable log's form,
// times counted from the start; the bytes still reach the line and the program.
TEST(LineTrace, WritesBytesBothWaysAndLineEventsInTheCableLogsForm) {
    TraceFile file;
    ScriptedLine inner;
    {
        auto trace = LineTrace::Open(file.path, StartUs);
        ASSERT_NE(trace, nullptr);
        TracedLine line("COM1", "/dev/ttyUSB0", inner, *trace, StartUs);
        line.Open();
        EXPECT_TRUE(inner.opened);
        line.Service(StartUs + 20);
        EXPECT_TRUE(line.Carrier());
        line.Service(StartUs + 1'250'000);
        inner.input = {'W'};
        EXPECT_EQ(line.Receive(), 'W');
        EXPECT_EQ(line.Receive(), -1);  // nothing there: nothing traced
        line.Service(StartUs + 1'250'400);
        for (uint8_t b : {0x16, 0x01, 0x01, 0xFE}) line.Transmit(b);
        EXPECT_EQ(inner.output, "\x16\x01\x01\xFE");
        line.Service(StartUs + 2'000'000);
        inner.modem = ModemLine::Cts;  // the carrier drops
        EXPECT_FALSE(line.Carrier());
        line.Close();
        EXPECT_TRUE(inner.closed);
    }
    EXPECT_EQ(Slurp(file.path),
              "0.000000 COM1 open /dev/ttyUSB0\n"
              "0.000020 COM1 carrier on\n"
              "0.000020 COM1 CTS on\n"
              "1.250000 line->COM1 1: 57\n"
              "1.250400 COM1->line 4: 16 01 01 fe\n"
              "2.000000 COM1 carrier off\n"
              "2.000000 COM1 closed\n");
}

// A line that knows its rate says it after the open, in bytes a second, for the reader
// of the trace (kestrel --explain); one that does not adds nothing.
TEST(LineTrace, TheOpenIsFollowedByTheLinesSpeedWhereItIsKnown) {
    TraceFile file;
    ScriptedLine tty, socket;
    {
        auto trace = LineTrace::Open(file.path, StartUs);
        ASSERT_NE(trace, nullptr);
        TracedLine known("COM1", "/dev/ttyUSB0", tty, *trace, StartUs, [] { return 11520u; });
        TracedLine unknown("COM2", "tcp:127.0.0.1:5000", socket, *trace, StartUs, [] { return 0u; });
        known.Open();
        unknown.Open();
    }
    EXPECT_EQ(Slurp(file.path),
              "0.000000 COM1 open /dev/ttyUSB0\n"
              "0.000000 COM1 speed 11520 bytes/s\n"
              "0.000000 COM2 open tcp:127.0.0.1:5000\n");
}

// A run of one direction ends where the other direction, an event, its size limit or
// a millisecond after its first byte comes; two lines share one file in time order.
TEST(LineTrace, RunsEndAtTurnsEventsSizeAndAMillisecond) {
    TraceFile file;
    ScriptedLine com1;
    ScriptedLine com2;
    {
        auto trace = LineTrace::Open(file.path, 0);
        ASSERT_NE(trace, nullptr);
        TracedLine one("COM1", "a", com1, *trace, 0);
        TracedLine two("COM2", "b", com2, *trace, 0);
        one.Service(100);
        two.Service(100);
        one.Transmit(0x41);
        one.Transmit(0x42);
        two.Transmit(0x43);  // another line: a new run
        one.Transmit(0x44);
        com1.input = {0x45};
        one.Receive();  // the other way: a new run
        one.Service(100 + TraceLimits::RunSpanUs - 1);
        one.Transmit(0x46);
        one.Service(100 + TraceLimits::RunSpanUs - 1 + TraceLimits::RunSpanUs);
        one.Transmit(0x47);  // a millisecond after the run's first byte
        for (size_t i = 0; i < TraceLimits::RunBytes + 1; ++i) one.Transmit(0x00);
        trace->Flush();
    }
    const std::string zeros = [] {
        std::string s;
        for (size_t i = 1; i < TraceLimits::RunBytes; ++i) s += " 00";
        return s;
    }();
    EXPECT_EQ(Slurp(file.path),
              "0.000100 COM1->line 2: 41 42\n"
              "0.000100 COM2->line 1: 43\n"
              "0.000100 COM1->line 1: 44\n"
              "0.000100 line->COM1 1: 45\n"
              "0.001099 COM1->line 1: 46\n"
              "0.002099 COM1->line " +
                  std::to_string(TraceLimits::RunBytes) + ": 47" + zeros + "\n" +
                  "0.002099 COM1->line 2: 00 00\n");
}

// Only the carrier and CTS are traced, and only when they change: the UART samples the
// modem lines several times a byte.
TEST(LineTrace, ModemLinesOnlyWhenCarrierOrCtsChange) {
    TraceFile file;
    ScriptedLine inner;
    {
        auto trace = LineTrace::Open(file.path, 0);
        ASSERT_NE(trace, nullptr);
        TracedLine line("COM3", "x", inner, *trace, 0);
        struct Step {
            uint8_t modem;
        } steps[] = {
            {ModemLine::Dcd},                                   // first look: both
            {ModemLine::Dcd},                                   // nothing new
            {ModemLine::Dcd | ModemLine::Dsr | ModemLine::Ri},  // not watched
            {ModemLine::Dcd | ModemLine::Cts},                  // CTS on
            {0},                                                // both off
            {0},
        };
        uint64_t now = 0;
        for (const Step& s : steps) {
            line.Service(now += 1000);
            inner.modem = s.modem;
            line.ModemLines();
            line.ModemLines();
        }
        trace->Flush();
    }
    EXPECT_EQ(Slurp(file.path),
              "0.001000 COM3 carrier on\n"
              "0.001000 COM3 CTS off\n"
              "0.004000 COM3 CTS on\n"
              "0.005000 COM3 carrier off\n"
              "0.005000 COM3 CTS off\n");
}

// The trace appends, so the runs of a session follow each other in one file, each
// with its start entry naming the command line.
TEST(LineTrace, AppendsAndStartsWithTheCommandLine) {
    TraceFile file;
    {
        FILE* f = std::fopen(file.path.c_str(), "w");
        std::fputs("earlier\n", f);
        std::fclose(f);
    }
    setenv("KESTREL_TRACE", file.path.c_str(), 1);
    char arg0[] = "/usr/bin/kestrel", arg1[] = "S1", arg2[] = "a\x1b[2Jb";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    auto trace = LineTrace::FromEnvironment(3, argv, 77);
    unsetenv("KESTREL_TRACE");
    ASSERT_NE(trace, nullptr);
    // Written at once: a run that ends before any line opens still shows in the trace.
    EXPECT_EQ(Slurp(file.path), "earlier\n0.000000 start kestrel S1 a?[2Jb\n");
}

// No KESTREL_TRACE (or an empty one): no trace and not a word. A file that cannot be
// opened: one line on standard error that names it, and no trace.
TEST(LineTrace, UnsetIsSilentAndUnwritableIsOneMessage) {
    char arg0[] = "kestrel";
    char* argv[] = {arg0, nullptr};
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value == nullptr)
            unsetenv("KESTREL_TRACE");
        else
            setenv("KESTREL_TRACE", value, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(LineTrace::FromEnvironment(1, argv, 0), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    const std::string dir = testing::TempDir();
    for (const std::string& path : {dir + "no-such-dir/trace", dir}) {
        setenv("KESTREL_TRACE", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(LineTrace::FromEnvironment(1, argv, 0), nullptr) << path;
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("KESTREL_TRACE (" + path + "): "), std::string::npos) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
    unsetenv("KESTREL_TRACE");
}
