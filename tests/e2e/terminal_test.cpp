// kestrel and a terminal: in a real one (a tmux pane) the send window as a user sees it,
// Ctrl-X from the keyboard, the receive window on the alternate screen, and the shell's
// screen handed back afterwards, whether the program ends by Ctrl-X or by SIGTERM; into
// a file the window becomes plain lines without a single escape sequence.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"
#include "tests/host/testing_host.h"

namespace e2e {
namespace {

// The far end of COM1: a pty whose master the test holds open, read empty now and then
// so that the receiver's start signals never fill it.
struct FarEnd {
    testing_host::PtyPair pty;
    FarEnd() { fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK); }
    void Drain() {
        char buf[256];
        while (read(pty.master, buf, sizeof buf) > 0) {}
    }
};

TEST(KestrelTerminal, CtrlXInTheSendWindowCancelsBothSides) {
    if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    // 9600 baud: the 30 KiB would take half a minute, so the window is caught mid-way.
    Cable cable(dir, {"--baud", "9600"});
    ASSERT_TRUE(cable.Ready());
    WriteFile(dir / "send.bin", RandomBytes(30 * 1024, 31));

    Tmux tmux(dir);
    ASSERT_TRUE(tmux.Start("env PS1='$ ' sh")) << ReadText(dir / "tmux.err");
    std::string command = "echo SCREEN-BEFORE; KESTREL_COM1=" + cable.A() + " " + KESTREL_BINARY +
                          " S1 send.bin; echo \"rc=$?\" > sender.rc";
    tmux.SendKeys({"-l", command});
    tmux.SendKeys({"Enter"});
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");

    // Mid-transfer: the mode has settled and eight blocks are acknowledged (the first
    // throughput sample has replaced the "NA" of the time estimate).
    std::string screen;
    bool moving = WaitUntil(
        [&] {
            screen = tmux.Screen();
            return screen.find("Kestrel Send.") != std::string::npos &&
                   screen.find("Total time - NA") == std::string::npos;
        },
        30s);
    ASSERT_TRUE(moving) << screen;
    for (const char* text :
         {"\u2554", "\u2557", "\u255a", "\u255d", "\u2550\u2550\u2550\u2550", "\u2551",
          "KESTREL 1.08 02-NOV-92 Protocol Driver", "File - send.bin", "Mode - Kestrel Send.",
          "Total Blocks -  240", "Sent -", "ACK'd -", "Last NAK -", "X-Off - No", "Window -", "Errors -",
          "Last Error -", "CPSAve -", "Press ^X to abort transfer."}) {
        EXPECT_NE(screen.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << screen;
    }
    // The title sits inside the frame: a side of it on the same line.
    std::string titleLine = screen.substr(screen.rfind('\n', screen.find("KESTREL 1.08")) + 1);
    titleLine = titleLine.substr(0, titleLine.find('\n'));
    EXPECT_NE(titleLine.find("\u2551"), std::string::npos) << titleLine;

    tmux.SendKeys({"C-x"});
    EXPECT_TRUE(WaitUntil([&] { return FileExists(dir / "sender.rc"); }, 30s)) << tmux.Screen();
    EXPECT_EQ(ReadText(dir / "sender.rc"), "rc=1\n");
    EXPECT_EQ(receiver.WaitOrKill(60s), 1) << ReadText(dir / "receiver.out");
    EXPECT_FALSE(FileExists(dir / "recv.bin"));
    // The receiver's last message is printed before its window closes.
    EXPECT_NE(ReadText(dir / "receiver.out").find("Cancel received."), std::string::npos)
        << ReadText(dir / "receiver.out");
    // Each summary says why, as the windows that said it are closed.
    EXPECT_NE(ReadText(dir / "receiver.out").find("(cancelled by the other side)."), std::string::npos)
        << ReadText(dir / "receiver.out");

    // The window is gone and the shell's screen is back as it was.
    screen = tmux.Screen();
    EXPECT_NE(screen.find("SCREEN-BEFORE"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\u2554"), std::string::npos) << screen;
    EXPECT_NE(screen.find("(cancelled with Ctrl-X)."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Press ^X"), std::string::npos) << screen;
}

TEST(KestrelTerminal, ReceiveWindowOnTheAlternateScreenAndSigtermHandsTheTerminalBack) {
    if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    FarEnd far;
    Tmux tmux(dir);
    ASSERT_TRUE(tmux.Start("env PS1='$ ' sh")) << ReadText(dir / "tmux.err");
    const std::string command =
        "echo line before kestrel; sh -c 'echo $$ > pid.txt; exec env KESTREL_COM1=" + far.pty.slavePath +
        " " + KESTREL_BINARY + " R1 incoming.dat'; echo rc=$?";
    tmux.SendKeys({"-l", command});
    tmux.SendKeys({"Enter"});

    std::string screen;
    auto shows = [&](const std::string& text) {
        return WaitUntil(
            [&] {
                far.Drain();
                screen = tmux.Screen();
                return screen.find(text) != std::string::npos;
            },
            15s);
    };
    ASSERT_TRUE(shows("Press ^X")) << screen;
    EXPECT_TRUE(tmux.Alternate());
    EXPECT_NE(screen.find("\u2554\u2550\u2550"), std::string::npos) << screen;
    EXPECT_NE(screen.find("File - incoming.dat"), std::string::npos) << screen;

    const int pid = std::atoi(ReadText(dir / "pid.txt").c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(shows("\nrc=")) << screen;
    EXPECT_FALSE(tmux.Alternate());
    EXPECT_NE(screen.find("line before kestrel\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nrc=255"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\u2554"), std::string::npos) << "nothing of the window is left behind:\n"
                                                        << screen;
    EXPECT_FALSE(FileExists(dir / "incoming.dat")) << "the partial receive file is removed";
}

// Ctrl-C on the keyboard is the user's cancel, as Ctrl-X is: the receiver waiting for
// a sender stops at once, sends its CAN pair and leaves no file. The window says the
// cancel is the user's, beside the "Cancel received." of a cancel in the offers, and the
// summary names the key.
TEST(KestrelTerminal, CtrlCCancelsAReceiveThatWaitsForItsSender) {
    if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    FarEnd far;
    Tmux tmux(dir);
    ASSERT_TRUE(tmux.Start("env PS1='$ ' sh")) << ReadText(dir / "tmux.err");
    const std::string command = "KESTREL_COM1=" + far.pty.slavePath + " " + KESTREL_BINARY +
                                " R1 incoming.dat; echo \"rc=$?\" > receiver.rc";
    tmux.SendKeys({"-l", command});
    tmux.SendKeys({"Enter"});
    std::string screen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            screen = tmux.Screen();
            return screen.find("Press ^X") != std::string::npos;
        },
        15s))
        << screen;
    tmux.SendKeys({"C-c"});
    // The CAN pair, long before the 12 s offer would have run out.
    std::string line;
    EXPECT_TRUE(WaitUntil(
        [&] {
            char buf[256];
            ssize_t n = read(far.pty.master, buf, sizeof buf);
            if (n > 0) line.append(buf, size_t(n));
            return line.find("\x18\x18") != std::string::npos;
        },
        3s));
    bool told = WaitUntil(
        [&] {
            screen = tmux.Screen();
            return screen.find("Cancelling, as requested.") != std::string::npos ||
                   FileExists(dir / "receiver.rc");
        },
        15s);
    EXPECT_TRUE(told && screen.find("Cancelling, as requested.") != std::string::npos) << screen;
    EXPECT_NE(screen.find("Last Error - Cancel received."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Press ^X"), std::string::npos) << screen;
    EXPECT_TRUE(WaitUntil([&] { return FileExists(dir / "receiver.rc"); }, 15s)) << tmux.Screen();
    EXPECT_EQ(ReadText(dir / "receiver.rc"), "rc=1\n");
    EXPECT_FALSE(FileExists(dir / "incoming.dat"));
    EXPECT_NE(tmux.Screen().find("(cancelled with Ctrl-C)."), std::string::npos) << tmux.Screen();
}

// From minicom, as the README sets it up (IO-Red. Y: the line on standard input and
// output; FullScr N): kestrel draws its full status window over minicom's screen on the
// terminal during the transfer, and minicom shows the summary line afterwards in a small
// window of its own until a key is pressed.
TEST(KestrelTerminal, FromMinicomTheWindowIsDrawnOverItsScreenAndTheSummaryShownAfter) {
    if (!HaveProgram("tmux") || !HaveProgram("minicom")) GTEST_SKIP() << "tmux or minicom is not installed";
    TempDir dir;
    Cable cable(dir, {"--baud", "38400"});
    ASSERT_TRUE(cable.Ready());
    // minicom keeps only 63 characters of a program: kestrel is found through PATH.
    const std::filesystem::path home = dir.Path() / "home";
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_symlink(KESTREL_BINARY, home / "bin" / "kestrel");
    // minicom's file selector opens in its home: the file sorts last there.
    WriteFile((home / "up.bin").string(), RandomBytes(40 * 1024, 41));
    std::ofstream(home / ".minirc.kestrel") << "pu port " << cable.A() << "\n"
                                            << "pu baudrate 38400\npu rtscts No\n"
                                            << "pu pname1 YUNYNkestrel\n"
                                            << "pu pprog1 env KESTREL_COM1=stdio kestrel S1\n";
    Tmux tmux(dir);
    ASSERT_TRUE(tmux.Start("cd home && HOME=" + home.string() + " PATH=" + (home / "bin").string() +
                           ":$PATH TERM=xterm minicom -o kestrel"))
        << ReadText(dir / "tmux.err");
    std::string screen;
    auto shows = [&](const std::string& text, Millis within) {
        return WaitUntil(
            [&] {
                screen = tmux.Screen();
                return screen.find(text) != std::string::npos;
            },
            within);
    };
    ASSERT_TRUE(shows("CTRL-A Z for help", 15s)) << screen;
    tmux.SendKeys({"C-a", "s"});
    ASSERT_TRUE(shows("kestrel", 10s)) << screen;
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(shows("Select a file", 10s)) << screen;
    for (int i = 0; i < 6; ++i) tmux.SendKeys({"Down"});
    tmux.SendKeys({"Space"});
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(shows("Press ^X to abort transfer.", 15s)) << screen;
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");
    // During the transfer: kestrel's own window, framed, over minicom's screen.
    EXPECT_TRUE(shows("Kestrel Send.", 30s)) << screen;
    for (const char* text : {"\u2554\u2550\u2550", "KESTREL 1.08 02-NOV-92 Protocol Driver", "File - up.bin",
                             "Total Blocks -  320"}) {
        EXPECT_NE(screen.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << screen;
    }
    // Afterwards: minicom's screen back, the summary line in minicom's window.
    EXPECT_TRUE(shows("READY: press any key", 60s)) << screen;
    EXPECT_NE(screen.find("KESTREL: sent up.bin, 320 blocks, Kestrel"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Press ^X"), std::string::npos) << screen;
    EXPECT_EQ(receiver.WaitOrKill(30s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(ReadFile((home / "up.bin").string())));
}

TEST(KestrelTerminal, WindowIntoAFileIsPlainLinesWithoutEscapes) {
    TempDir dir;
    FarEnd far;
    SpawnOptions o;
    o.Argv = {KESTREL_BINARY, "R1", "incoming.dat"};
    o.Env = {"KESTREL_COM1=" + far.pty.slavePath, "TERM=xterm"};
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / "out.txt";
    o.StderrPath = dir / "err.txt";
    Process kestrel(o);
    ASSERT_TRUE(kestrel.Started());

    EXPECT_TRUE(WaitUntil(
        [&] {
            far.Drain();
            return ReadText(dir / "out.txt").find("Press ^X") != std::string::npos;
        },
        15s))
        << ReadText(dir / "out.txt");
    kestrel.Signal(SIGTERM);
    std::optional<int> code;
    EXPECT_TRUE(WaitUntil(
        [&] {
            far.Drain();
            code = kestrel.Wait(0ms);
            return code.has_value();
        },
        15s));
    EXPECT_EQ(code, 255);

    const std::string text = ReadText(dir / "out.txt");
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2551"), std::string::npos) << "frame characters are left out";
    EXPECT_NE(text.find("\nFile - incoming.dat\n"), std::string::npos) << text;
    EXPECT_NE(ReadText(dir / "err.txt").find("255"), std::string::npos);
    EXPECT_FALSE(FileExists(dir / "incoming.dat")) << "the partial receive file is removed";
}

}  // namespace
}  // namespace e2e
