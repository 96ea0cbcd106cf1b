// A transfer ended by a signal (the user's kill, a hung-up session) goes out through the
// run-time error path: the error is logged in KESTREL.ERR, a partly received file is
// removed, a sent file is left alone, and the exit code is the error's. SIGINT is the
// user's Ctrl-C: it cancels as Ctrl-X does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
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

// A second SIGINT does not wait for the cancel the first began: here a far side that
// keeps talking holds the sender in its cancel ending (a burst after each answer), and
// the second SIGINT ends the run at once through the run-time error path, named.
TEST(Interrupt, SecondOneEndsTheCancelUnderWay) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    WriteFile(dir / "send.bin", RandomBytes(4096, 9));
    const int far = open(cable.B().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0);
    termios tio{};
    tcgetattr(far, &tio);
    cfmakeraw(&tio);
    tcsetattr(far, TCSANOW, &tio);
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadText(dir / "sender.out").find("Press ^X") != std::string::npos; }, 10s));
    sender.Signal(SIGINT);
    // The cancel is under way once its CANs come; the far side answers each burst.
    std::string line;
    const bool cancelling = WaitUntil(
        [&] {
            char buf[256];
            const ssize_t n = read(far, buf, sizeof buf);
            if (n > 0) line.append(buf, static_cast<size_t>(n));
            return line.find("\x18\x18\x18") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(cancelling) << ReadText(dir / "sender.out");
    const char answer = 'x';
    (void)!write(far, &answer, 1);
    Pause(300ms);
    (void)!write(far, &answer, 1);
    sender.Signal(SIGINT);
    std::optional<int> code;
    EXPECT_TRUE(WaitUntil(
        [&] {
            (void)!write(far, &answer, 1);
            code = sender.Wait(100ms);
            return code.has_value();
        },
        10s));
    close(far);
    EXPECT_EQ(code, 255);
    const std::string err = ReadText(dir / "sender.err");
    EXPECT_NE(err.find("KESTREL: ended by SIGINT.\nRuntime error 255 at "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Kestrel, InterruptTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Receiver" : "Sender"; });

}  // namespace
}  // namespace e2e
