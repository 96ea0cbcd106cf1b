// kestrel in a real terminal (a tmux pane): the send window as a user sees it, Ctrl-X
// from the keyboard, and the shell's screen handed back afterwards.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A private tmux server in the test's directory, killed at the end.
class Tmux {
  public:
    explicit Tmux(const TempDir& dir) : Dir(dir), Socket(dir / "tmux.sock") {}
    ~Tmux() { Run({"kill-server"}); }

    // Runs one tmux command; its standard output.
    std::string Run(const std::vector<std::string>& args) {
        SpawnOptions o;
        o.Argv = {"tmux", "-S", Socket, "-f", "/dev/null"};
        o.Argv.insert(o.Argv.end(), args.begin(), args.end());
        o.Unset = {"TMUX", "TMUX_PANE"};
        o.Env = {"TERM=xterm-256color"};
        o.StdoutPath = Dir / "tmux.out";
        o.StderrPath = Dir / "tmux.err";
        Process p(o);
        LastCode = p.WaitOrKill(20s);
        return ReadText(Dir / "tmux.out");
    }
    std::string Screen() { return Run({"capture-pane", "-p", "-t", "e2e"}); }
    int LastCode = -1;

  private:
    const TempDir& Dir;
    std::string Socket;
};

TEST(KestrelTerminal, CtrlXInTheSendWindowCancelsBothSides) {
    if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    // 9600 baud: the 30 KiB would take half a minute, so the window is caught mid-way.
    Cable cable(dir, {"--baud", "9600"});
    ASSERT_TRUE(cable.Ready());
    WriteFile(dir / "send.bin", RandomBytes(30 * 1024, 31));

    Tmux tmux(dir);
    tmux.Run({"new-session", "-d", "-s", "e2e", "-x", "100", "-y", "30", "-c", dir.Path().string(),
              "env PS1='$ ' sh"});
    ASSERT_EQ(tmux.LastCode, 0) << ReadText(dir / "tmux.err");
    std::string command = "echo SCREEN-BEFORE; KESTREL_COM1=" + cable.A() + " " + KESTREL_BINARY +
                          " S1 send.bin; echo \"rc=$?\" > sender.rc";
    tmux.Run({"send-keys", "-t", "e2e", "-l", command});
    tmux.Run({"send-keys", "-t", "e2e", "Enter"});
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
    for (const char* text : {"\u2554", "\u2557", "\u255a", "\u255d", "\u2550\u2550\u2550\u2550", "\u2551",
                             "KESTREL 1.08 02-NOV-92 Protocol Driver", "File - send.bin", "Mode - Kestrel Send.",
                             "Total Blocks -  240", "Sent -", "ACK'd -", "Last NAK -", "X-Off - No", "Window -",
                             "Errors -", "Last Error -", "CPSAve -", "Press ^X to abort transfer."}) {
        EXPECT_NE(screen.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << screen;
    }
    // The title sits inside the frame: a side of it on the same line.
    std::string titleLine = screen.substr(screen.rfind('\n', screen.find("KESTREL 1.08")) + 1);
    titleLine = titleLine.substr(0, titleLine.find('\n'));
    EXPECT_NE(titleLine.find("\u2551"), std::string::npos) << titleLine;

    tmux.Run({"send-keys", "-t", "e2e", "C-x"});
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

}  // namespace
}  // namespace e2e
