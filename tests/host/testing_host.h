// Small helpers of the host tests that run real programs: a file's text and a shell
// command's output.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_host {

// The whole text of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a shell command prints on standard output.
inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace testing_host
