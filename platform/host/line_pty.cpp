// A pty (/dev/pts/7): raw mode, put back at Close; carrier while the other side is open
// (a hang-up shows as POLLHUP), CTS always on. It waits for the rest of a packet the program
// expects through VMIN: a poll then reports input only when that many bytes are in.
#include <poll.h>

#include "platform/host/line_kinds.h"

namespace platform::host {
namespace {

class PtyKind : public LineKind {
public:
    PtyKind(std::string path, TerminalDevice device) : path_(std::move(path)), device_(device) {}

    std::string_view Name() const override { return "pty"; }
    std::string Target() const override { return path_; }

    std::string Open(const std::string&, LineFds& fds, std::unique_ptr<LineKind>&) override {
        if (device_.fd < 0) {
            const std::string why = device_.Open(path_);
            if (!why.empty()) return why;
        }
        fds = {device_.fd, device_.fd, true};
        return {};
    }

    void Close() override { device_.Restore(); }

    // A pty's output queue always reads as empty, and its speed paces nothing: unless its
    // owner set one other than the kernel's default (the virtual cable sets its --baud),
    // the line has no rate to keep to.
    uint32_t BytesPerSecond() const override {
        return device_.haveTermios && !IsPtyDefaultSpeed(device_.found) ? device_.BytesPerSecond() : 0;
    }

    // Nothing yet; a pty whose other side is gone reads as EIO.
    EmptyRead AfterEmptyRead(ssize_t n, int) const override {
        return n == 0 ? EmptyRead::Backoff : EmptyRead::Gone;
    }

    bool CanSetWakeCount() const override { return device_.raw; }
    bool SetWakeCount(int fd, size_t count) override {
        termios t = device_.rawMode;
        t.c_cc[VMIN] = static_cast<cc_t>(count);
        return tcsetattr(fd, TCSANOW, &t) == 0;
    }

    bool RefreshStatus(int fd) override {
        pollfd p{fd, POLLIN, 0};
        return !(poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0);
    }

private:
    std::string path_;
    TerminalDevice device_;
};

}  // namespace

std::unique_ptr<LineKind> MakePtyKind(std::string path, TerminalDevice device) {
    return std::make_unique<PtyKind>(std::move(path), device);
}

}  // namespace platform::host
