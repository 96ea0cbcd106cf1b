// The terminal presenter and the raw keyboard.
#include "platform/host/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/host/hostutil.h"
#include "platform/program.h"

namespace platform::host {
namespace {

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, Timing::StalledWriteMs) > 0) continue;
        }
        return false;
    }
    return true;
}

}  // namespace

std::atomic<bool> TerminalScreen::Resized{false};

TerminalSetup DescribeTerminal(int fd) {
    TerminalSetup setup;
    setup.fd = fd;
    setup.isTerminal = fd >= 0 && isatty(fd) != 0;
    const char* term = std::getenv("TERM");
    setup.termUsable = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
    return setup;
}

TerminalScreen::TerminalScreen(TerminalSetup setup) : setup_(setup) {}

void TerminalScreen::Emit() {
    if (out_.empty()) return;
    if (!failed_ && !WriteAll(setup_.fd, out_)) {
        failed_ = true;
        out_.clear();
        // The console is written like a file: a write that fails ends the program, but
        // only once, and not while the program is already ending.
        if (!inFinal_ && !closed_) RunError(RunErrorCodes::ConsoleWriteFailed);
    }
    out_.clear();
}

void TerminalScreen::PrintLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        out_ += line;
        out_ += '\n';
    }
}

bool TerminalScreen::BackAsBefore() const {
    return std::memcmp(VideoPage(), snapshot_.cells.data(), snapshot_.cells.size()) == 0;
}

void TerminalScreen::Start() {
    state_ = State::Lines;
    lineCol_ = CursorColumn();
    lineRow_ = CursorRow();
}

void TerminalScreen::ConsoleText(std::string_view text) {
    if (closed_) return;
    if (state_ == State::Drawing) {
        if (!BackAsBefore()) return;  // the text is in video memory; Present shows it
        Leave();
    } else if (state_ == State::Armed) {
        if (drawnCol_ != lineCol_ || drawnRow_ != lineRow_) {
            Begin();  // text placed somewhere on the screen: that is drawing
            return;
        }
        state_ = State::Lines;
    }
    out_ += Cp437Text(text);
    lineCol_ = CursorColumn();
    lineRow_ = CursorRow();
    Emit();
}

void TerminalScreen::Arm() {
    snapshot_ = Frame::From(VideoPage());
    state_ = State::Armed;
}

void TerminalScreen::DecideMode() {
    if (mode_ != Mode::Undecided) return;
    winsize ws{};
    const bool bigEnough = setup_.isTerminal && ioctl(setup_.fd, TIOCGWINSZ, &ws) == 0 &&
                           ws.ws_col >= FrameSize::Cols && ws.ws_row >= FrameSize::Rows;
    // A job in the background must not take the terminal's screen from the shell (a
    // terminal that is not the controlling one has no jobs to mind).
    const pid_t group = setup_.isTerminal ? tcgetpgrp(setup_.fd) : 0;
    const bool foreground = setup_.isTerminal && (group < 0 || group == getpgrp());
    mode_ = (foreground && setup_.termUsable && bigEnough && DirectVideo) ? Mode::Full : Mode::Plain;
}

bool TerminalScreen::AsLines() {
    DecideMode();
    return mode_ == Mode::Plain;
}

void TerminalScreen::Begin() {
    state_ = State::Drawing;
    DecideMode();
    if (mode_ == Mode::Full) {
        // The page as it was before the drawing, then the drawing at the next Present.
        shownMono_ = VideoMode() == 7;
        shown_ = snapshot_;
        out_ += "\x1b[?1049h\x1b[?25l";
        out_ += RenderFrame(nullptr, shown_, shownMono_);
        RememberAlternateScreen(setup_.fd);
        lastPresentUs_ = 0;
        Resized = false;
        Emit();
    } else {
        plain_.Start(snapshot_);
    }
}

void TerminalScreen::Leave() {
    state_ = State::Lines;
    if (mode_ == Mode::Full) {
        RememberAlternateScreen(-1);
        out_ += "\x1b[0m\x1b[?25h\x1b[?1049l";
    } else {
        PrintLines(plain_.Flush());
    }
    Emit();
}

void TerminalScreen::Drawn() {
    if (closed_) return;
    switch (state_) {
        case State::Lines:
            Arm();
            break;
        case State::Armed:
            if (!BackAsBefore()) Begin();
            break;
        case State::Drawing:
            if (BackAsBefore()) Leave();
            return;
    }
    drawnCol_ = CursorColumn();
    drawnRow_ = CursorRow();
}

void TerminalScreen::Present(bool final) {
    if (closed_) return;
    if (final) inFinal_ = true;
    if (state_ == State::Armed && !BackAsBefore()) Begin();
    if (state_ != State::Drawing) return;
    if (BackAsBefore()) {
        Leave();
        return;
    }
    const uint64_t now = MonotonicUs();
    if (mode_ == Mode::Plain) {
        PrintLines(plain_.Update(Frame::From(VideoPage()), now));
        if (final) PrintLines(plain_.Flush());
        Emit();
        return;
    }
    if (!final && now - lastPresentUs_ < Timing::PresentIntervalUs) return;
    const bool mono = VideoMode() == 7;
    const bool redraw = Resized.exchange(false) || mono != shownMono_;
    const Frame next = Frame::From(VideoPage());
    if (!redraw && next == shown_) return;
    out_ += RenderFrame(redraw ? nullptr : &shown_, next, mono);
    shown_ = next;
    shownMono_ = mono;
    lastPresentUs_ = now;
    Emit();
}

void TerminalScreen::Overwriting() {
    // Plain lines show only what a Present saw: the window's last messages (a cancel, the
    // error limit) would go unprinted when the window is closed before the next pause.
    if (closed_ || state_ != State::Drawing || mode_ != Mode::Plain) return;
    PrintLines(plain_.Update(Frame::From(VideoPage()), MonotonicUs()));
    PrintLines(plain_.Flush());
    Emit();
}

void TerminalScreen::Tone(uint16_t hertz) {
    // The terminal's bell is the nearest thing to the speaker: one ring per tone.
    if (hertz != 0 && !toneOn_ && setup_.isTerminal && !closed_) {
        out_ += '\a';
        Emit();
    }
    toneOn_ = hertz != 0;
}

void TerminalScreen::Close() {
    if (closed_) return;
    inFinal_ = true;
    if (state_ == State::Drawing) {
        const bool wasFull = mode_ == Mode::Full;
        const bool changed = !BackAsBefore();
        Leave();
        if (wasFull && changed) {
            const Frame last = Frame::From(VideoPage());
            for (int row = 0; row < FrameSize::Rows; ++row) {
                if (last.RowEquals(snapshot_, row)) continue;
                std::string text = PlainRowText(last, row);
                if (!text.empty()) out_ += text + '\n';
            }
            Emit();
        }
    }
    closed_ = true;
    if (keyboard_ != nullptr) keyboard_->Restore();
}

HostKeyboard::HostKeyboard(int fd, bool owned) : fd_(fd), owned_(owned) {
    if (tcgetattr(fd_, &saved_) == 0) {
        restoreSlot_ = RememberTerminal(fd_, saved_);
        const termios raw = KeyboardRawMode(saved_);
        raw_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
}

HostKeyboard::~HostKeyboard() { Close(); }

bool HostKeyboard::KeyWaiting() {
    if (begin_ < end_) return true;
    if (!alive_ || fd_ < 0) return false;
    const uint64_t now = MonotonicUs();
    if (now < nextReadUs_) return false;
    nextReadUs_ = now + Timing::KeyReadIntervalUs;
    const ssize_t n = read(fd_, buf_, sizeof buf_);
    armed_ = true;
    if (n > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) alive_ = false;  // the terminal is gone
    return false;
}

uint8_t HostKeyboard::TakeKey() {
    if (begin_ < end_) return buf_[begin_++];
    return 0;
}

void HostKeyboard::Restore() {
    if (raw_ && fd_ >= 0) tcsetattr(fd_, TCSANOW, &saved_);
    alive_ = false;
}

void HostKeyboard::Close() {
    // Once more at the very end: a line on the same terminal (stdio) may have put back
    // the keyboard's raw mode as the mode it had found.
    Restore();
    raw_ = false;
    ForgetTerminal(restoreSlot_);
    restoreSlot_ = -1;
    if (owned_ && fd_ >= 0) close(fd_);
    owned_ = false;
    fd_ = -1;
}

}  // namespace platform::host
