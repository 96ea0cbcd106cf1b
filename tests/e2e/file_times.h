// Files with a known modification time, for the cases that check a sender's time arrives
// with the file (the ZMODEM routes both ways).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

inline constexpr time_t Mtime = 1704164645;  // 2024-01-02 03:04:05 UTC

inline void WriteWithTime(const std::string& path, const std::vector<uint8_t>& data) {
    WriteFile(path, data);
    const timespec times[2] = {{Mtime, 0}, {Mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// 0 when the file is not there.
inline time_t MtimeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace e2e
