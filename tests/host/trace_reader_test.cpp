// Reading a trace back: kestrel's own and the cable's, several runs in one file, and the
// texts that are not a trace or are cut short, each a message that names the fault.
#include "platform/host/trace_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::host {
namespace {

using explain::TraceEntry;
using explain::TraceRun;

// Both runs sit in one text: the second start entry opens a new run, and its times count from zero
// again.
TEST(TraceReader, ReadsKestrelsTraceWithItsSpeedAndTheCablesLogWithItsBaud) {
    const TraceRead read = ParseTrace(
        "0.000000 start kestrel R1 in.bin /B\n"
        "0.000010 COM1 open /dev/pts/3\n"
        "0.000010 COM1 speed 960 bytes/s\n"
        "0.500000 COM1->line 1: 57\n"
        "0.510000 line->COM1 3: 16 01 01\n"
        "0.520000 COM2->line 1: 41\n"
        "2.000000 COM1 closed\n"
        "0.000000 start A=/dev/pts/6 B=/dev/pts/9 baud=115200 latency-ms=0 error-rate=0 drop-rate=0 seed=5\n"
        "1.000000 B->A 1: 43\n"
        "1.000100 A->B drop 01\n"
        "1.000200 A->B 2: 01 fe\n");
    ASSERT_EQ(read.Error, "");
    // The size is asserted, not just expected, because the references below index both runs and
    // would read past the end if one were missing.
    ASSERT_EQ(read.Runs.size(), 2u);
    const TraceRun& k = read.Runs[0];
    EXPECT_EQ(k.Title, "kestrel R1 in.bin /B");
    EXPECT_EQ(k.Who, TraceRun::Traced::Receiver);
    // Taken from the speed entry, which sets this field and adds nothing to Entries.
    EXPECT_EQ(k.BytesPerSecond, 960u);
    EXPECT_TRUE(k.Closed);
    // The time of the close entry, 2.000000 s, in microseconds.
    EXPECT_EQ(k.EndUs, 2'000'000u);
    // The open, two byte entries of COM1 (COM2's is another line), the close.
    ASSERT_EQ(k.Entries.size(), 4u);
    // Index 0 is the open, so the bytes start at 1; Out and In are seen from COM1.
    EXPECT_EQ(k.Entries[1].What, TraceEntry::Kind::Out);
    EXPECT_EQ(k.Entries[2].What, TraceEntry::Kind::In);
    EXPECT_EQ(k.Entries[2].Bytes, (std::vector<uint8_t>{0x16, 0x01, 0x01}));
    EXPECT_EQ(k.Entries[2].Us, 510'000u);
    const TraceRun& cable = read.Runs[1];
    EXPECT_EQ(cable.Who, TraceRun::Traced::Unknown);
    // Ten bits on the wire for each byte: 115200 baud / 10 = 11520.
    EXPECT_EQ(cable.BytesPerSecond, 11520u);
    ASSERT_EQ(cable.Entries.size(), 3u);
    // B->A counts as In, so the cable's log is read from A's side.
    EXPECT_EQ(cable.Entries[0].What, TraceEntry::Kind::In);
    // A drop stays an entry of its own, with its text kept after the time is taken off.
    EXPECT_EQ(cable.Entries[1].Text, "A->B drop 01");
    EXPECT_FALSE(cable.Closed);
}

// A last line with no newline is reported as cut short before its content is judged, which is why
// the ELF bytes get that message and not the one about a missing time. A finished line whose bytes
// don't match its count, or aren't hex, is named by its number instead.
TEST(TraceReader, WhatIsNotATraceOrIsCutShortIsNamed) {
    // The ELF literal is split after \x7f because a hex escape takes in the hex digits that follow
    // it, and E is one.
    const struct {
        const char* text;
        const char* error;
        size_t runs;  // read before the fault
    } cases[] = {
        {"", "is empty", 0},
        {"hello\nworld\n", "is not a line trace: line 1 does not begin with a time", 0},
        {"\x7f"
         "ELF\x02\x01",
         "is cut short: line 1 ends in the middle of an entry", 0},
        {"0.100000 COM1->line 1: 57\n", "is not a line trace: it does not begin with a start entry", 0},
        {"0.000000 start kestrel S1 f\n0.500000 line->COM1 2: 57\n0.6 x\n",
         "line 2 does not hold the bytes it counts", 1},
        {"0.000000 start kestrel S1 f\n0.500000 line->COM1 1: 57\n1.000000 COM1->line 3: 16 0",
         "is cut short: line 3 ends in the middle of an entry", 1},
        {"0.000000 start kestrel S1 f\n0.500000 line->COM1 1: 57\n1.0000",
         "is cut short: line 3 ends in the "
         "middle of an entry",
         1},
        {"0.000000 start kestrel S1 f\n0.500000 line->COM1 1: zz\n",
         "line 2 does not hold the bytes it counts", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TraceRead read = ParseTrace(c.text);
        EXPECT_EQ(read.Error, c.error);
        EXPECT_EQ(read.Runs.size(), c.runs);
    }
}

TEST(TraceReader, AFileThatCannotBeReadSaysWhy) {
    EXPECT_EQ(ReadTraceFile("/nonexistent/trace").Error, "cannot be read: No such file or directory");
    // On Linux a directory opens for reading and fails only at the read, so this covers a
    // different failure from the missing path above.
    EXPECT_EQ(ReadTraceFile("/").Error, "cannot be read: Is a directory");
}

}  // namespace
}  // namespace platform::host
