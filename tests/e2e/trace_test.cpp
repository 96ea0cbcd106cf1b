// The line trace (KESTREL_TRACE) of real transfers over the virtual cable, read with the
// same reader as the cable's own log.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

Process StartTracedKestrel(const TempDir& dir, const std::vector<std::string>& args, const std::string& line,
                           const std::string& tag, const std::string& trace) {
    SpawnOptions o;
    o.Argv = {KESTREL_BINARY};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Env = {"KESTREL_COM1=" + line, "KESTREL_TRACE=" + trace};
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / (tag + ".out");
    o.StderrPath = dir / (tag + ".err");
    return Process(o);
}

bool Has(const std::vector<std::string>& events, const std::string& text) {
    for (const std::string& e : events) {
        if (e == text) return true;
    }
    return false;
}

// Each side's trace holds every byte of the cable's log, in order, each way: what one
// kestrel sent is what the cable carried to the other, and what it took in is what the
// cable brought it. The trace shows the line's life: the run, the open, carrier and CTS
// on, the close.
TEST(KestrelTrace, KestrelToKestrelTracesHoldEveryByteOfTheCableLog) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    const std::vector<uint8_t> data = RandomBytes(3000, 15);
    WriteFile(dir / "send.bin", data);
    Process sender = StartTracedKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender", dir / "send.trace");
    Pause(1s);
    Process receiver =
        StartTracedKestrel(dir, {"R1", "recv.bin", "/B"}, cable.B(), "receiver", dir / "recv.trace");
    ASSERT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    ASSERT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    cable.WaitEnd(10s);
    ASSERT_TRUE(ReadFile(dir / "recv.bin") == PaddedToBlock(data));

    const ByteLog wire = ReadByteLog(cable.LogPath());
    ByteLog sent = ReadByteLog(dir / "send.trace");
    ByteLog got = ReadByteLog(dir / "recv.trace");
    ASSERT_GT(wire.Bytes.at("A->B").size(), data.size());
    EXPECT_TRUE(sent.Bytes["COM1->line"] == wire.Bytes.at("A->B")) << "sender's output";
    EXPECT_TRUE(sent.Bytes["line->COM1"] == wire.Bytes.at("B->A")) << "sender's input";
    EXPECT_TRUE(got.Bytes["COM1->line"] == wire.Bytes.at("B->A")) << "receiver's output";
    EXPECT_TRUE(got.Bytes["line->COM1"] == wire.Bytes.at("A->B")) << "receiver's input";
    EXPECT_TRUE(sent.InTimeOrder && got.InTimeOrder);
    for (const auto& [trace, start] :
         {std::pair{&sent, "start kestrel S1 send.bin"}, std::pair{&got, "start kestrel R1 recv.bin /B"}}) {
        ASSERT_FALSE(trace->Events.empty());
        EXPECT_EQ(trace->Events.front(), start);
        EXPECT_EQ(trace->Events.back(), "COM1 closed");
        EXPECT_TRUE(Has(trace->Events, "COM1 carrier on"));
        EXPECT_TRUE(Has(trace->Events, "COM1 CTS on"));
    }
    EXPECT_TRUE(Has(sent.Events, "COM1 open " + cable.A()));
    EXPECT_TRUE(Has(got.Events, "COM1 open " + cable.B()));
}

// A trace that cannot be written is a message at the start, and the transfer goes on
// without one and succeeds.
TEST(KestrelTrace, UnwritableTraceIsAMessageNotAFailedTransfer) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    const std::vector<uint8_t> data = RandomBytes(1000, 16);
    WriteFile(dir / "send.bin", data);
    const std::string trace = dir / "no-such-dir/send.trace";
    Process sender = StartTracedKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender", trace);
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_TRUE(ReadFile(dir / "recv.bin") == PaddedToBlock(data));
    const std::string err = ReadText(dir / "sender.err");
    EXPECT_EQ(err,
              "kestrel: KESTREL_TRACE (" + trace + "): No such file or directory; the line is not traced\n");
    EXPECT_FALSE(FileExists(trace));
}

}  // namespace
}  // namespace e2e
