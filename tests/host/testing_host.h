// Small helpers of the host tests that run on real descriptors: a pty pair and a file's
// text.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testing_host {

// The program ignores SIGPIPE (platform/host/host.cpp), so a line that writes to a
// connection or pipe whose far end has closed sees an error and drops its carrier. The
// host tests, which play that far end, do the same; without it such a write, timed as it
// happens on a loaded machine, ends the whole test binary with SIGPIPE.
inline const bool PipeSignalIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A pty pair: the test holds the master, the line opens the slave by its path.
struct PtyPair {
    int master = -1;
    std::string slavePath;
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slavePath = ptsname(master);
        termios t{};
        // The master's end reads raw too, so the bytes come back as sent.
        const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    void CloseMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
};

// The whole text of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testing_host
