// The monotonic clock, raw modes and the terminal restore list.
#include "platform/host/hostutil.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace platform::host {
namespace {

constexpr int RestoreSlots = 8;

// A slot is free while fd is -1; original and isLine mean something only while fd holds a
// descriptor.
struct RestoreSlot {
    std::atomic<int> fd{-1};
    termios original{};
    bool isLine = false;
};

RestoreSlot slots[RestoreSlots];
std::atomic<int> alternateScreenFd{-1};

}  // namespace

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, the rest cut off: 2 s and 1,999 ns give 2,000,001.
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The test needs the unsigned value: where char is signed, bytes from 0x80 up would count
        // as below 0x20 and UTF-8 text would turn into question marks.
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return out;
}

termios LineRawMode(const termios& found) {
    termios t = found;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD;
    // The line's fd is non-blocking: with VMIN 1 an empty line reads as EAGAIN, which
    // keeps a read of 0 for the end of input.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

termios KeyboardRawMode(const termios& found) {
    termios t = found;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Unlike on a line, a read of 0 here can simply mean that no key is waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return t;
}

int RememberTerminal(int fd, const termios& original, bool isLine) {
    for (int i = 0; i < RestoreSlots; ++i) {
        if (slots[i].fd.load() == -1) {
            slots[i].original = original;
            slots[i].isLine = isLine;
            // Stored last, because it marks the slot as taken: a signal handler that runs
            // RestoreTerminals before this finds the slot free, not half-filled settings.
            slots[i].fd.store(fd);
            return i;
        }
    }
    return -1;
}

// Takes the -1 that RememberTerminal returns when full, and does nothing then.
void ForgetTerminal(int slot) {
    if (slot >= 0 && slot < RestoreSlots) slots[slot].fd.store(-1);
}

void RememberAlternateScreen(int fd) { alternateScreenFd.store(fd); }

void RestoreTerminals() {
    // The exchange takes the descriptor out, so a second call, as from atexit after EndProcess,
    // does not write the sequence again.
    const int screen = alternateScreenFd.exchange(-1);
    if (screen >= 0) {
        static const char leave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
        ssize_t ignored = write(screen, leave, sizeof leave - 1);
        (void)ignored;
    }
    for (auto& slot : slots) {
        const int fd = slot.fd.exchange(-1);
        if (fd < 0) continue;
        if (slot.isLine) tcflush(fd, TCOFLUSH);
        // TCSANOW applies the settings without waiting for queued output to drain.
        tcsetattr(fd, TCSANOW, &slot.original);
    }
}

}  // namespace platform::host
