// A TCP socket listening on 127.0.0.1 at a port the kernel picks: for tests that play a
// server (a terminal server, a bootloader's console, a bridge to an end of the cable), and
// for those that want a port nobody listens on (one such socket, closed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_loopback {

class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            Close();
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // -1 and 0 when the socket could not be set up.
    int Fd() const { return fd_; }
    int Port() const { return port_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago and has no listener now.
inline int FreePort() { return Listener().Port(); }

}  // namespace testing_loopback
