// A TCP connection (tcp:HOST:PORT) as the line, raw bytes with TCP_NODELAY: an emulator's
// serial port or a terminal server. Carrier while connected; CTS on. It waits for the rest
// of a packet the program expects through the socket's receive low-water mark. A protocol
// spoken over the connection (telnet, line_telnet.cpp) is a filter in front of it.
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/line_kinds.h"

namespace platform::host {
namespace {

bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    const long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

class TcpKind : public LineKind {
public:
    TcpKind(std::string host, std::string port, TcpFilter filter)
        : host_(std::move(host)), port_(std::move(port)), filter_(std::move(filter)) {}

    std::string_view Name() const override { return filter_.make ? filter_.name : "tcp"; }
    std::string Target() const override { return host_ + " " + port_; }
    std::unique_ptr<LineWrapper> MakeFilter(HostLine& line) override {
        return filter_.make ? filter_.make(line) : nullptr;
    }

    std::string Open(const std::string&, LineFds& fds, std::unique_ptr<LineKind>&) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found);
        if (rc != 0) return gai_strerror(rc);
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
                    const int ready = poll(&p, 1, Timing::ConnectTimeoutMs);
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
        if (fd < 0) return std::strerror(lastError);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fds = {fd, fd, true};
        return {};
    }

    // What the socket has not sent yet (the far end's window is full): the bytes in flight
    // are on their way, the rest waits here.
    long Queued(int fd) const override {
        int n = 0;
        return ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
    }

    bool CanSetWakeCount() const override { return true; }
    bool SetWakeCount(int fd, size_t count) override {
        const int lowWater = static_cast<int>(count);
        return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) == 0;
    }

private:
    std::string host_;
    std::string port_;
    TcpFilter filter_;
};

}  // namespace

std::unique_ptr<LineKind> MakeTcpKind(const std::string& address, std::string& error, TcpFilter filter) {
    const std::string prefix(filter.make ? filter.name : "tcp");
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        error = "expected " + prefix + ":HOST:PORT";
        return nullptr;
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);  // [::1]
    }
    const std::string port = address.substr(colon + 1);
    if (host.empty() || !ValidPort(port)) {
        error = "expected " + prefix + ":HOST:PORT with a port from 1 to 65535";
        return nullptr;
    }
    return std::make_unique<TcpKind>(std::move(host), port, std::move(filter));
}

}  // namespace platform::host
