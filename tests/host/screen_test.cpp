// The presenter's sequence on the virtual PC's own console: line output, a window drawn
// (its frame written with ordinary writes after a cursor placement), the screen put back,
// and line output again where it left off. On a terminal (a pty here) the drawing lives on
// the alternate screen only; into a pipe it becomes plain lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/host/terminal.h"
#include "platform/machine.h"

using platform::host::TerminalScreen;
using platform::host::TerminalSetup;

namespace {

std::string Drain(int fd) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// What the program does around a status window, in the order the window unit does it.
std::string PlayWindow(TerminalScreen& screen, int readFd) {
    platform::ResetMachine();
    platform::Wiring wiring;
    wiring.screen = &screen;
    platform::Install(wiring);
    screen.Start();
    std::string out;

    WriteLn("line before the window");
    out += Drain(readFd);

    std::vector<uint8_t> saved(80 * 25 * 2);
    MoveFromMem(VideoSeg::Colour, 0, saved.data(), saved.size());
    GotoXY(18, 5);
    SetTextAttr(0x4E);
    Write("\xC9\xCD\xCD\xCD\xBB");  // the frame, written while the window is the whole screen
    Window(19, 6, 61, 15);
    SetTextAttr(0x30);
    ClrScr();
    Write("Received -   12");
    screen.Present(false);
    out += Drain(readFd);
    GotoXY(1, 3);
    Write("Cancel received.");  // the last message, with no pause before the close

    MoveToMem(saved.data(), VideoSeg::Colour, 0, saved.size());  // the close puts it back
    Window(1, 1, 80, 25);
    GotoXY(1, 2);  // where line output left the cursor
    WriteLn("summary after the window");
    screen.Present(true);
    screen.Close();
    out += Drain(readFd);

    platform::Install(platform::Wiring{});
    return out;
}

}  // namespace

TEST(TerminalScreen, WindowOnTheAlternateScreenThenLinesGoOn) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ioctl(slave, TIOCSWINSZ, &ws);

    TerminalScreen screen(TerminalSetup{slave, true, true});
    const std::string out = PlayWindow(screen, master);

    const size_t before = out.find("line before the window\n");
    const size_t enter = out.find("\x1b[?1049h");
    const size_t field = out.find("Received -   12");
    const size_t leave = out.find("\x1b[?1049l");
    const size_t summary = out.find("summary after the window\n");
    ASSERT_NE(before, std::string::npos) << out;
    ASSERT_NE(enter, std::string::npos) << out;
    ASSERT_NE(field, std::string::npos) << out;
    ASSERT_NE(leave, std::string::npos) << out;
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_LT(before, enter);
    EXPECT_LT(enter, field);
    EXPECT_LT(field, leave);
    EXPECT_LT(leave, summary) << "line output goes on on the normal screen";
    // The frame belongs to the alternate screen: none of it is printed as line output.
    const std::string outside = out.substr(0, enter) + out.substr(leave);
    EXPECT_EQ(outside.find("\u2554"), std::string::npos) << outside;
    EXPECT_EQ(out.find("\x1b[?1049h", enter + 1), std::string::npos) << "one drawing, not two";
    close(slave);
    close(master);
}

TEST(TerminalScreen, WindowIntoAPipeIsPlainLines) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    TerminalScreen screen(TerminalSetup{fds[1], false, true});
    const std::string out = PlayWindow(screen, fds[0]);
    EXPECT_EQ(out, "line before the window\nReceived -   12\nCancel received.\nsummary after the window\n");
    close(fds[0]);
    close(fds[1]);
}
