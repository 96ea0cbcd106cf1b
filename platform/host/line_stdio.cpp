// Standard input and output as the line (stdio), as a communications program hands its
// port over to a transfer program: fd 0 in, fd 1 out, non-blocking, raw where they are
// ttys, all put back at Close. Carrier until end of input or a broken pipe; CTS on.
// Like a tty, it keeps waking once a byte (it may be a real tty behind the program).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/hostutil.h"
#include "platform/host/line_kinds.h"

namespace platform::host {
namespace {

class StdioKind : public LineKind {
public:
    std::string_view Name() const override { return "stdio"; }
    std::string Target() const override { return "stdio"; }
    bool TakesStdio() const override { return true; }

    std::string Open(const std::string&, LineFds& fds, std::unique_ptr<LineKind>&) override {
        savedInFlags_ = fcntl(STDIN_FILENO, F_GETFL);
        savedOutFlags_ = fcntl(STDOUT_FILENO, F_GETFL);
        if (savedInFlags_ < 0 || savedOutFlags_ < 0) {
            savedInFlags_ = savedOutFlags_ = -1;
            return "standard input or output is closed";
        }
        fds = {STDIN_FILENO, STDOUT_FILENO, false};
        fcntl(STDIN_FILENO, F_SETFL, savedInFlags_ | O_NONBLOCK);
        fcntl(STDOUT_FILENO, F_SETFL, savedOutFlags_ | O_NONBLOCK);
        // A communications program hands its port over as a tty: make sure nothing in the
        // kernel translates the data.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
            termios found{};
            if (!isatty(fd) || tcgetattr(fd, &found) != 0) continue;
            if (fd == STDOUT_FILENO && slot_[0] >= 0 && isatty(STDIN_FILENO)) {
                struct stat a {
                }, b{};
                if (fstat(STDIN_FILENO, &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 && a.st_rdev == b.st_rdev) {
                    continue;
                }
            }
            found_[fd] = found;
            termios raw = LineRawMode(found);
            tcsetattr(fd, TCSANOW, &raw);
            slot_[fd] = RememberTerminal(fd, found, true);
            raw_[fd] = true;
        }
        return {};
    }

    void Close() override {
        for (int fd : {STDOUT_FILENO, STDIN_FILENO}) {
            if (!raw_[fd]) continue;
            tcsetattr(fd, TCSANOW, &found_[fd]);
            ForgetTerminal(slot_[fd]);
            slot_[fd] = -1;
            raw_[fd] = false;
        }
        if (savedOutFlags_ >= 0) fcntl(STDOUT_FILENO, F_SETFL, savedOutFlags_);
        if (savedInFlags_ >= 0) fcntl(STDIN_FILENO, F_SETFL, savedInFlags_);
    }

private:
    int savedInFlags_ = -1;  // fd flags of stdin and stdout before O_NONBLOCK
    int savedOutFlags_ = -1;
    termios found_[2] = {};  // stdin, stdout when they are ttys
    int slot_[2] = {-1, -1};
    bool raw_[2] = {false, false};
};

}  // namespace

std::unique_ptr<LineKind> MakeStdioKind() { return std::make_unique<StdioKind>(); }

}  // namespace platform::host
