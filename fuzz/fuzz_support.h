// What the receiving fuzz targets share: a scratch directory for the received file, one
// per fuzzing process and removed when it ends, and COM1 taken over with every global of
// the program back at its load-time value, as start-up leaves them before a receive.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/protocol/testing_com1.h"

namespace fuzz_support {

inline std::string& Scratch() {
    static std::string scratch;
    return scratch;
}

inline void RemoveScratch() {
    ::unlink((Scratch() + "/in.dat").c_str());
    ::rmdir(Scratch().c_str());
}

// pattern ends in XXXXXX, as mkdtemp wants it.
inline const std::string& ScratchDir(const char* pattern) {
    if (Scratch().empty()) {
        std::string name = pattern;
        if (mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        Scratch() = name;
        std::atexit(RemoveScratch);
    }
    return Scratch();
}

using testing_com1::TakeCom1;

}  // namespace fuzz_support
