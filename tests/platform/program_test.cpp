// Program services and the end of the program, on the bench: parameters, Halt,
// RunError, the exit chain, the heap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bench.h"
#include "platform/heap.h"
#include "platform/program.h"

namespace {

using platform::Bench;

// The exit chain as a program builds it: each action saves the one registered before
// it and puts it back when it is done.
std::vector<std::string> ran;
// Each action has its own slot for its predecessor. ExitAction is a plain function pointer, so the
// link cannot be carried in the action itself.
ExitActionProc savedByFirst = nullptr, savedBySecond = nullptr;
bool pendingSeenBySecond = false;
uint16_t codeSeenBySecond = 0;

void FirstAction() {
    ran.push_back("first");
    // The end of the program goes on with whatever ExitAction holds after an action returns; null
    // ends the chain.
    ExitAction = savedByFirst;
}
void SecondAction() {
    ran.push_back("second");
    pendingSeenBySecond = RunErrorPending;
    codeSeenBySecond = RunErrorCode;
    ExitAction = savedBySecond;
}
void FailingAction() {
    ran.push_back("failing");
    // Put back before RunError, which does not return here; otherwise the link to FirstAction
    // would be lost. The slot is savedBySecond because this action is registered in second place.
    ExitAction = savedBySecond;
    RunError(101);  // e.g. the error log cannot be written
}

// Starting from null, savedByFirst becomes null and savedBySecond becomes first, leaving
// ExitAction at second. The chain therefore runs second, first, null.
void Register(ExitActionProc first, ExitActionProc second) {
    ran.clear();
    savedByFirst = ExitAction;
    ExitAction = first;
    savedBySecond = ExitAction;
    ExitAction = second;
}

TEST(ExitChain, RunErrorRunsTheChainLastRegisteredFirst) {
    Bench bench;
    testing::internal::CaptureStderr();
    int code = bench.Run([] {
        Register(FirstAction, SecondAction);
        RunError(101);
    });
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
    EXPECT_TRUE(pendingSeenBySecond);
    EXPECT_EQ(codeSeenBySecond, 101);
    // Null shows that each action put its predecessor back and the chain was run to its end.
    EXPECT_EQ(ExitAction, nullptr);
    EXPECT_NE(RunErrorLocation.Segment | RunErrorLocation.Offset, 0);
    char expected[64];
    snprintf(expected, sizeof expected, "Runtime error 101 at %04X:%04X.\n", RunErrorLocation.Segment,
             RunErrorLocation.Offset);
    EXPECT_EQ(report, expected);
}

TEST(ExitChain, HaltRunsTheChainWithoutARunTimeError) {
    Bench bench;
    testing::internal::CaptureStderr();
    int code = bench.Run([] {
        Register(FirstAction, SecondAction);
        Halt(1);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
    // A nonzero exit code alone is not a run-time error: nothing is reported and the actions see
    // no error pending.
    EXPECT_FALSE(pendingSeenBySecond);
}

TEST(ExitChain, RunErrorInsideTheChainGoesOnWithTheNextAction) {
    Bench bench;
    testing::internal::CaptureStderr();
    int code = bench.Run([] {
        Register(FirstAction, FailingAction);
        Halt(0);
    });
    std::string report = testing::internal::GetCapturedStderr();
    // The error raised in the chain replaces the 0 given to Halt.
    EXPECT_EQ(code, 101);
    EXPECT_EQ(ran, (std::vector<std::string>{"failing", "first"}));
    EXPECT_EQ(report.rfind("Runtime error 101 at ", 0), 0u);
}

TEST(ExitChain, RunReturnsMinusOneWhenTheBodyReturns) {
    Bench bench;
    // -1 tells a body that simply returned from one that ended through Halt or RunError.
    EXPECT_EQ(bench.Run([] {}), -1);
    EXPECT_EQ(bench.Run([] { Halt(3); }), 3);  // the bench stays usable after an end
}

TEST(Params, CountAndText) {
    Bench bench;
    bench.SetParams({"S1", "firmware.bin", "/B"});
    bench.Run([] {
        EXPECT_EQ(ParamCount(), 3);
        EXPECT_EQ(ParamStr(1), "S1");
        EXPECT_EQ(ParamStr(3), "/B");
        EXPECT_EQ(ParamStr(4), "");
        // Parameters count from 1; index 0 and one past the last both give an empty string, not an
        // error.
        EXPECT_EQ(ParamStr(0), "");
    });
}

TEST(Heap, LimitAndOverflow) {
    Bench bench;
    EXPECT_EQ(MaxAvail(), 640u * 1024);
    platform::SetHeapLimit(5000);
    void* block = nullptr;
    int code = bench.Run([&] {
        block = GetMem(4000);
        // 5000 - 4000 = 1000: a block costs just the bytes asked for, with no overhead counted.
        EXPECT_EQ(MaxAvail(), 1000u);
        FreeMem(block, 4000);
        EXPECT_EQ(MaxAvail(), 5000u);
        block = GetMem(5000);  // the whole heap is one block
        FreeMem(block, 5000);
        block = nullptr;
        // Capturing starts only before the request that fails, one byte over the limit. GetMem
        // does not return from it, so the capture is ended after Run.
        testing::internal::CaptureStderr();
        GetMem(5001);
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, RunErrorCodes::HeapOverflow);
    EXPECT_TRUE(RunErrorPending);
}

}  // namespace
