// The host end of a COM port: opening, raw mode, chunked non-blocking I/O, modem status.
#include "platform/host/line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/hostutil.h"

namespace platform::host {
namespace {

// Linux puts the slave sides of Unix 98 ptys on these majors.
constexpr unsigned PtySlaveMajorFirst = 136;
constexpr unsigned PtySlaveMajorLast = 143;

// Wiring values come from the environment: show them without control characters, so a
// message can never turn into a terminal command.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return out;
}

void PollFor(int fd, short events, uint64_t maxUs) {
    pollfd p{fd, events, 0};
    timespec ts{static_cast<time_t>(maxUs / 1'000'000), static_cast<long>(maxUs % 1'000'000) * 1000};
    ppoll(&p, 1, &ts, nullptr);
}

bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    const long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

}  // namespace

std::string WiringValue(int com) {
    const std::string var = "KESTREL_COM" + std::to_string(com);
    const char* value = std::getenv(var.c_str());
    if (value == nullptr) return "/dev/ttyS" + std::to_string(com - 1);
    return value;
}

LineWiring ParseWiring(const std::string& value) {
    LineWiring wiring;
    wiring.value = value;
    if (value.empty()) {
        wiring.error = "empty wiring value (expected a device path, stdio or tcp:HOST:PORT)";
        return wiring;
    }
    if (value == "stdio") {
        wiring.kind = LineKind::Stdio;
        return wiring;
    }
    if (value.rfind("tcp:", 0) == 0) {
        const std::string rest = value.substr(4);
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            wiring.error = "expected tcp:HOST:PORT";
            return wiring;
        }
        std::string host = rest.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);  // [::1]
        }
        const std::string port = rest.substr(colon + 1);
        if (host.empty() || !ValidPort(port)) {
            wiring.error = "expected tcp:HOST:PORT with a port from 1 to 65535";
            return wiring;
        }
        wiring.kind = LineKind::Tcp;
        wiring.host = host;
        wiring.port = port;
        return wiring;
    }
    wiring.kind = LineKind::Tty;
    wiring.path = value;
    return wiring;
}

HostLine::HostLine(std::string name, LineWiring wiring) : name_(std::move(name)), wiring_(std::move(wiring)) {}

HostLine::~HostLine() { Close(); }

void HostLine::Fail(const std::string& why) {
    std::fprintf(stderr, "kestrel: %s (%s): %s; the port reads as no carrier\n", name_.c_str(),
                 Printable(wiring_.value).c_str(), why.c_str());
    std::fflush(stderr);
    failed_ = true;
}

void HostLine::Open() {
    if (opened_) return;
    opened_ = true;
    kind_ = wiring_.kind;
    switch (kind_) {
        case LineKind::Invalid: Fail(wiring_.error); break;
        case LineKind::Tty:
        case LineKind::Pty: OpenPath(); break;
        case LineKind::Stdio: OpenStdio(); break;
        case LineKind::Tcp: OpenTcp(); break;
    }
}

void HostLine::OpenPath() {
    const int fd = open(wiring_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail(std::strerror(errno));
        return;
    }
    if (!isatty(fd)) {
        close(fd);
        Fail("not a terminal device");
        return;
    }
    inFd_ = outFd_ = fd;
    ownsFd_ = true;
    struct stat st{};
    if (!wiring_.asTty && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= PtySlaveMajorFirst &&
        major(st.st_rdev) <= PtySlaveMajorLast) {
        kind_ = LineKind::Pty;
    }
    if (tcgetattr(fd, &savedTermios_) == 0) {
        haveTermios_ = true;
        rawTermios_ = LineRawMode(savedTermios_);
        const bool raw = tcsetattr(fd, TCSANOW, &rawTermios_) == 0;
        canGather_ = raw && kind_ == LineKind::Pty;
        restoreSlot_ = RememberTerminal(fd, RestoredMode());
        clocal_ = (savedTermios_.c_cflag & CLOCAL) != 0;
    }
    if (kind_ == LineKind::Tty) {
        int bits = 0;
        modemIoctl_ = ioctl(fd, TIOCMGET, &bits) == 0;
        foundModem_ = modemIoctl_ ? bits : 0;
        modemBits_ = foundModem_;
        if (modemIoctl_ && !clocal_ && (bits & TIOCM_CD) == 0) {
            std::fprintf(stderr,
                         "kestrel: %s (%s): no carrier (DCD is off); `stty -F %s clocal` makes kestrel "
                         "ignore the carrier line\n",
                         name_.c_str(), Printable(wiring_.value).c_str(), Printable(wiring_.path).c_str());
            std::fflush(stderr);
        }
    }
}

termios HostLine::RestoredMode() const {
    // Put back everything as found except HUPCL: the last close of the device would
    // otherwise drop DTR and hang up the connection after the run.
    termios t = savedTermios_;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    return t;
}

void HostLine::OpenStdio() {
    savedInFlags_ = fcntl(STDIN_FILENO, F_GETFL);
    savedOutFlags_ = fcntl(STDOUT_FILENO, F_GETFL);
    if (savedInFlags_ < 0 || savedOutFlags_ < 0) {
        savedInFlags_ = savedOutFlags_ = -1;
        Fail("standard input or output is closed");
        return;
    }
    inFd_ = STDIN_FILENO;
    outFd_ = STDOUT_FILENO;
    fcntl(STDIN_FILENO, F_SETFL, savedInFlags_ | O_NONBLOCK);
    fcntl(STDOUT_FILENO, F_SETFL, savedOutFlags_ | O_NONBLOCK);
    // A communications program hands its port over as a tty: make sure nothing in the
    // kernel translates the data.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        termios found{};
        if (!isatty(fd) || tcgetattr(fd, &found) != 0) continue;
        if (fd == STDOUT_FILENO && stdioSlot_[0] >= 0 && isatty(STDIN_FILENO)) {
            struct stat a{}, b{};
            if (fstat(STDIN_FILENO, &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 && a.st_rdev == b.st_rdev) continue;
        }
        stdioTermios_[fd] = found;
        termios raw = LineRawMode(found);
        tcsetattr(fd, TCSANOW, &raw);
        stdioSlot_[fd] = RememberTerminal(fd, found);
        stdioRaw_[fd] = true;
    }
}

void HostLine::OpenTcp() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(wiring_.host.c_str(), wiring_.port.c_str(), &hints, &found);
    if (rc != 0) {
        Fail(gai_strerror(rc));
        return;
    }
    int lastError = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int err = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                const int ready = poll(&p, 1, LineTiming::ConnectTimeoutMs);
                socklen_t len = sizeof err;
                if (ready > 0) {
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                } else {
                    err = ready == 0 ? ETIMEDOUT : errno;
                }
            }
        }
        if (err != 0) {
            lastError = err;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        Fail(std::strerror(lastError));
        return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    inFd_ = outFd_ = fd;
    canGather_ = true;
    ownsFd_ = true;
}

void HostLine::HangUp() {
    if (!ending_) {
        ending_ = true;
        endAtUs_ = MonotonicUs() + LineTiming::HangUpGraceUs;
    }
    txBegin_ = txEnd_ = 0;  // nobody is there to take it
}

void HostLine::CheckHangUp(uint64_t nowUs) {
    if (ending_ && !hungUp_ && nowUs >= endAtUs_) hungUp_ = true;
}

void HostLine::ReadIn(uint64_t nowUs) {
    const ssize_t n = read(inFd_, rx_, sizeof rx_);
    if (n > 0) {
        rxBegin_ = 0;
        rxEnd_ = static_cast<size_t>(n);
        if (expectLeft_ > 0) {
            expectLeft_ -= std::min(expectLeft_, rxEnd_);
            GatherFor(expectLeft_);
        }
        // A read that did not fill the buffer took everything the host had: reading again
        // at once would only find nothing. A wait that sees new input reads it at once.
        if (static_cast<size_t>(n) < sizeof rx_) readAgainAtUs_ = nowUs + LineTiming::ReadBackoffUs;
        return;
    }
    const int err = n < 0 ? errno : 0;
    if (n < 0 && (err == EAGAIN || err == EINTR)) {
        readAgainAtUs_ = nowUs + LineTiming::ReadBackoffUs;
        return;
    }
    if (kind_ == LineKind::Pty && n == 0) {
        // Nothing yet; a pty whose other side is gone reads as EIO.
        readAgainAtUs_ = nowUs + LineTiming::ReadBackoffUs;
        return;
    }
    if (kind_ == LineKind::Tty) {
        // A tty that was hung up reads as end of file until it is reopened; its carrier
        // comes from the modem lines, so only slow down.
        readAgainAtUs_ = nowUs + LineTiming::StatusCacheUs;
        return;
    }
    // End of input, or the other side of a pty or socket is gone.
    HangUp();
}

void HostLine::Service(uint64_t nowUs) {
    serviceUs_ = nowUs;
    if (!opened_ || failed_) return;
    if (ending_) {
        CheckHangUp(nowUs);
        return;
    }
    if (txBegin_ < txEnd_ && nowUs - txOldestUs_ >= LineTiming::FlushAgeUs) TryWrite();
    if (rxBegin_ == rxEnd_ && nowUs >= readAgainAtUs_) ReadIn(nowUs);
}

void HostLine::ExpectInput(size_t bytes) {
    if (!canGather_ || !live()) return;
    const size_t held = rxEnd_ - rxBegin_;
    expectLeft_ = bytes > held ? bytes - held : 0;
    GatherFor(expectLeft_);
}

void HostLine::GatherFor(size_t bytes) {
    const cc_t want = bytes >= 2 ? static_cast<cc_t>(std::min<size_t>(bytes, 255)) : 1;
    if (want == vmin_) return;
    if (kind_ == LineKind::Tcp) {
        const int lowWater = want;
        if (setsockopt(inFd_, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0) vmin_ = want;
        return;
    }
    termios t = rawTermios_;
    t.c_cc[VMIN] = want;
    if (tcsetattr(inFd_, TCSANOW, &t) == 0) vmin_ = want;
}

int HostLine::Receive() {
    if (rxBegin_ < rxEnd_) return rx_[rxBegin_++];
    return -1;
}

void HostLine::TryWrite() {
    while (txBegin_ < txEnd_ && live()) {
        const ssize_t n = write(outFd_, tx_ + txBegin_, txEnd_ - txBegin_);
        if (n > 0) {
            txBegin_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        HangUp();  // EPIPE, ECONNRESET, EIO: the far end is gone
    }
    if (txBegin_ == txEnd_) {
        txBegin_ = txEnd_ = 0;
    } else {
        // The host would block: try again after the usual age, not at every entry point.
        txOldestUs_ = MonotonicUs();
    }
}

void HostLine::WaitOutput(uint64_t maxUs) {
    const uint64_t deadline = MonotonicUs() + maxUs;
    TryWrite();
    while (txBegin_ < txEnd_ && live()) {
        const uint64_t now = MonotonicUs();
        if (now >= deadline) break;
        PollFor(outFd_, POLLOUT, deadline - now);
        TryWrite();
    }
}

void HostLine::Flush() {
    if (live()) TryWrite();
}

bool HostLine::CanTransmit() {
    if (!live()) return true;  // a cable to nowhere takes every byte
    if (txEnd_ - txBegin_ < LineTiming::TxLimit) return true;
    TryWrite();
    return txEnd_ - txBegin_ < LineTiming::TxLimit;
}

void HostLine::WaitWritable(uint64_t maxUs) {
    if (CanTransmit()) return;
    PollFor(outFd_, POLLOUT, maxUs);
    TryWrite();
}

void HostLine::Transmit(uint8_t byte) {
    if (!live()) return;
    if (txEnd_ == sizeof tx_) {
        TryWrite();
        if (txEnd_ == sizeof tx_ && txBegin_ == 0) WaitOutput(LineTiming::OverrunWaitUs);
        if (txBegin_ > 0) {
            std::memmove(tx_, tx_ + txBegin_, txEnd_ - txBegin_);
            txEnd_ -= txBegin_;
            txBegin_ = 0;
        }
        if (txEnd_ == sizeof tx_ || !live()) return;  // overrun: the host took nothing
    }
    if (txBegin_ == txEnd_) txOldestUs_ = Now();
    tx_[txEnd_++] = byte;
    if (txEnd_ - txBegin_ >= LineTiming::FlushBytes) TryWrite();
}

void HostLine::RefreshStatus() {
    if (!usable()) return;
    const uint64_t now = Now();
    CheckHangUp(now);
    if (ending_) return;
    if (now < statusAtUs_) return;
    statusAtUs_ = now + LineTiming::StatusCacheUs;
    if (kind_ == LineKind::Pty) {
        pollfd p{inFd_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) HangUp();
    } else if (kind_ == LineKind::Tty && modemIoctl_) {
        int bits = 0;
        if (ioctl(inFd_, TIOCMGET, &bits) == 0) modemBits_ = bits;
    }
}

uint8_t HostLine::ModemLines() {
    RefreshStatus();
    if (!usable()) return 0;
    constexpr uint8_t Steady = ModemLine::Cts | ModemLine::Dsr | ModemLine::Dcd;
    // A pty, a socket or standard input has no modem lines: they read as on while the
    // line lives. So does a tty with CLOCAL set, or one whose driver has none to show,
    // and nothing rings there.
    if (kind_ != LineKind::Tty || clocal_ || !modemIoctl_) return Steady;
    return static_cast<uint8_t>(((modemBits_ & TIOCM_CTS) != 0 ? ModemLine::Cts : 0) |
                                ((modemBits_ & TIOCM_DSR) != 0 ? ModemLine::Dsr : 0) |
                                ((modemBits_ & TIOCM_RI) != 0 ? ModemLine::Ri : 0) |
                                ((modemBits_ & TIOCM_CD) != 0 ? ModemLine::Dcd : 0));
}

void HostLine::SetModemControl(bool dtr, bool rts) {
    if (!usable() || kind_ != LineKind::Tty || !modemIoctl_) return;
    const int wanted = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    const int raise = wanted;
    const int lower = (TIOCM_DTR | TIOCM_RTS) & ~wanted & ~foundModem_;
    if (raise != 0) ioctl(inFd_, TIOCMBIS, &raise);
    if (lower != 0) ioctl(inFd_, TIOCMBIC, &lower);
}

void HostLine::Close() {
    if (!opened_ || closed_) return;
    closed_ = true;
    if (live() && txBegin_ < txEnd_) WaitOutput(LineTiming::CloseDrainUs);
    if (haveTermios_ && inFd_ >= 0) {
        const termios back = RestoredMode();
        tcsetattr(inFd_, TCSANOW, &back);
        ForgetTerminal(restoreSlot_);
        restoreSlot_ = -1;
    }
    for (int fd : {STDOUT_FILENO, STDIN_FILENO}) {
        if (!stdioRaw_[fd]) continue;
        tcsetattr(fd, TCSANOW, &stdioTermios_[fd]);
        ForgetTerminal(stdioSlot_[fd]);
        stdioSlot_[fd] = -1;
        stdioRaw_[fd] = false;
    }
    if (savedOutFlags_ >= 0) fcntl(STDOUT_FILENO, F_SETFL, savedOutFlags_);
    if (savedInFlags_ >= 0) fcntl(STDIN_FILENO, F_SETFL, savedInFlags_);
    if (ownsFd_ && inFd_ >= 0) close(inFd_);
    inFd_ = outFd_ = -1;
    ownsFd_ = false;
}

}  // namespace platform::host
