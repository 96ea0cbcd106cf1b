// A transfer ended by a signal (the user's kill, a hung-up session) goes out through the
// run-time error path: the error is logged in KESTREL.ERR, a partly received file is
// removed, a sent file is left alone, and the exit code is the error's. SIGINT is the
// user's Ctrl-C: it cancels as Ctrl-X does.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

struct SignalCase {
    const char* what;
    bool stopReceiver;  // otherwise the sender is signalled
    int signal;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, EndsThroughTheRunTimeErrorPath) {
    const SignalCase& c = GetParam();
    TempDir sendDir;
    TempDir recvDir;
    // 9600 baud: 20 KiB take about 20 s, so the signal lands in mid-transfer, after the
    // first 64 blocks have been written to the received file.
    Cable cable(sendDir, {"--baud", "9600"});
    ASSERT_TRUE(cable.Ready());
    const auto data = RandomBytes(20 * 1024, 7);
    WriteFile(sendDir / "send.bin", data);

    Process sender = StartKestrel(sendDir, {"S1", "send.bin"}, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(recvDir, {"R1", "recv.bin"}, cable.B(), "receiver");
    // The first 64 blocks are on disk.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(recvDir / "recv.bin").size() >= 64 * 128; }, 30s))
        << ReadText(recvDir / "receiver.out");

    Process& stopped = c.stopReceiver ? receiver : sender;
    const TempDir& stoppedDir = c.stopReceiver ? recvDir : sendDir;
    stopped.Signal(c.signal);
    EXPECT_EQ(stopped.WaitOrKill(10s), 255);
    // With its peer gone the other side would wait out the protocol's limits (minutes);
    // the line drops as a modem's would, and it fails at once.
    cable.Hangup();
    Process& other = c.stopReceiver ? sender : receiver;
    EXPECT_EQ(other.WaitOrKill(30s), 1);

    // The report says which signal it was, not only the run-time error.
    const std::string err = ReadText(stoppedDir / (c.stopReceiver ? "receiver.err" : "sender.err"));
    EXPECT_NE(err.find(std::string("KESTREL: ended by ") + (c.signal == SIGTERM ? "SIGTERM" : "SIGHUP") +
                       ".\nRuntime error 255 at "),
              std::string::npos)
        << err;
    const std::string log = ReadText(stoppedDir / "KESTREL.ERR");
    EXPECT_EQ(log.rfind("\r\n1.08 02-NOV-92 \r\n  **** RunTime Error #255 at ", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 3), ".\r\n") << log;
    EXPECT_FALSE(FileExists(recvDir / "recv.bin"));
    EXPECT_EQ(ReadFile(sendDir / "send.bin"), data) << "the sent file is never touched";
}

INSTANTIATE_TEST_SUITE_P(Kestrel, SignalTest,
                         ::testing::Values(SignalCase{"ReceiverTerminated", true, SIGTERM},
                                           SignalCase{"SenderHungUp", false, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.what); });

// Two kestrels on a 9600-baud cable, 20 KiB under way: returns once the first 64 blocks
// are on the receiver's disk, so that what ends one side lands in mid-transfer.
struct MidTransfer {
    TempDir sendDir;
    TempDir recvDir;
    Cable cable{sendDir, {"--baud", "9600"}};
    Process sender;
    Process receiver;

    // false (with a test failure) when the transfer did not get under way
    bool Start(unsigned seed) {
        if (!cable.Ready()) {
            ADD_FAILURE() << "no cable";
            return false;
        }
        WriteFile(sendDir / "send.bin", RandomBytes(20 * 1024, seed));
        sender = StartKestrel(sendDir, {"S1", "send.bin"}, cable.A(), "sender");
        Pause(1s);
        receiver = StartKestrel(recvDir, {"R1", "recv.bin"}, cable.B(), "receiver");
        if (WaitUntil([&] { return ReadFile(recvDir / "recv.bin").size() >= 64 * 128; }, 30s)) return true;
        ADD_FAILURE() << ReadText(recvDir / "receiver.out");
        return false;
    }
};

// A side ended by SIGTERM mid-transfer tells the other as a cancel does: the other side
// stops at once, without a hang-up of the line, where it would wait out the protocol's
// limits (minutes) without the CANs.
TEST_P(SignalTest, TheOtherSideIsToldWithoutAHangup) {
    const bool stopReceiver = GetParam().stopReceiver;
    MidTransfer run;
    ASSERT_TRUE(run.Start(9));
    const TempDir& sendDir = run.sendDir;
    const TempDir& recvDir = run.recvDir;
    Process& sender = run.sender;
    Process& receiver = run.receiver;

    Process& stopped = stopReceiver ? receiver : sender;
    Process& other = stopReceiver ? sender : receiver;
    const std::string otherOut =
        (stopReceiver ? sendDir : recvDir) / (stopReceiver ? "sender.out" : "receiver.out");
    const auto signalled = std::chrono::steady_clock::now();
    stopped.Signal(GetParam().signal);
    EXPECT_EQ(stopped.WaitOrKill(10s), 255);
    EXPECT_EQ(other.WaitOrKill(30s), 1) << ReadText(otherOut);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
    EXPECT_NE(ReadText(otherOut).find("(cancelled by the other side)."), std::string::npos)
        << ReadText(otherOut);
    EXPECT_FALSE(FileExists(recvDir / "recv.bin"));
}

class InterruptTest : public ::testing::TestWithParam<bool> {};

// SIGINT (a script's kill -INT, or Ctrl-C where no keyboard is read) cancels as Ctrl-X
// does: the CANs reach the other side, which stops at once without a hang-up, no part
// of the file is left, and both exit 1.
TEST_P(InterruptTest, CancelsBothSidesAsCtrlXDoes) {
    const bool stopReceiver = GetParam();
    MidTransfer run;
    ASSERT_TRUE(run.Start(8));
    const TempDir& sendDir = run.sendDir;
    const TempDir& recvDir = run.recvDir;
    Process& sender = run.sender;
    Process& receiver = run.receiver;

    Process& stopped = stopReceiver ? receiver : sender;
    Process& other = stopReceiver ? sender : receiver;
    const TempDir& stoppedDir = stopReceiver ? recvDir : sendDir;
    const TempDir& otherDir = stopReceiver ? sendDir : recvDir;
    const std::string stoppedOut = stopReceiver ? "receiver.out" : "sender.out";
    const std::string otherOut = stopReceiver ? "sender.out" : "receiver.out";
    const auto signalled = std::chrono::steady_clock::now();
    stopped.Signal(SIGINT);
    EXPECT_EQ(stopped.WaitOrKill(15s), 1) << ReadText(stoppedDir / stoppedOut);
    EXPECT_EQ(other.WaitOrKill(15s), 1) << ReadText(otherDir / otherOut);
    // The cancel ending listens for the far side to fall quiet (two seconds after the
    // sender's bursts, five after the receiver's pairs): seconds, where the protocol's own
    // limits would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
    EXPECT_NE(ReadText(stoppedDir / stoppedOut).find("(cancelled by SIGINT)."), std::string::npos)
        << ReadText(stoppedDir / stoppedOut);
    EXPECT_NE(ReadText(otherDir / otherOut).find("(cancelled by the other side)."), std::string::npos)
        << ReadText(otherDir / otherOut);
    EXPECT_FALSE(FileExists(recvDir / "recv.bin"));
    EXPECT_FALSE(FileExists(stoppedDir / "KESTREL.ERR")) << "a cancel, not a run-time error";
}

INSTANTIATE_TEST_SUITE_P(Kestrel, InterruptTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Receiver" : "Sender"; });

}  // namespace
}  // namespace e2e
