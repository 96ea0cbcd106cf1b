// The YMODEM header, built and read.
#include "protocol/batch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void BuildBatchHeader(const std::string& path, int64_t size, int64_t modified, uint8_t* block, int length,
                      BatchRemaining remaining) {
    std::memset(block, 0, static_cast<size_t>(length));
    char fields[96] = {};
    int fieldBytes = std::snprintf(fields, sizeof fields, "%lld %llo", static_cast<long long>(size),
                                   static_cast<unsigned long long>(modified < 0 ? 0 : modified));
    if (remaining.Files >= 0 && remaining.Bytes >= 0) {
        fieldBytes += std::snprintf(fields + fieldBytes, sizeof fields - static_cast<size_t>(fieldBytes),
                                    " 0 0 %lld %lld", static_cast<long long>(remaining.Files),
                                    static_cast<long long>(remaining.Bytes));
    }
    // The name, its NUL and the fields, with one zero left at the end so that the
    // fields stay ended too.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    const size_t room = static_cast<size_t>(std::max(0, length - 2 - fieldBytes));
    const size_t nameBytes = std::min(base.size(), room);
    std::memcpy(block, base.data(), nameBytes);
    std::memcpy(block + nameBytes + 1, fields, static_cast<size_t>(fieldBytes));
}

namespace {

// A field's digits in the given base up to a space, a NUL or the end. False when it holds
// anything else, has no digit, or passes most.
bool ReadNumber(const uint8_t*& p, const uint8_t* end, int base, int64_t most, int64_t& value) {
    value = 0;
    int digits = 0;
    for (; p < end && *p != ' ' && *p != 0; ++p) {
        if (*p < '0' || *p >= '0' + base) return false;
        value = value * base + (*p - '0');
        if (value > most) return false;
        ++digits;
    }
    return digits > 0;
}

// Modification times beyond this are no time a file system gives: a damaged field.
inline constexpr int64_t MostModified = int64_t{1} << 40;
inline constexpr int64_t MostRemaining = int64_t{1} << 50;

}  // namespace

HeaderKind ParseBatchHeader(const uint8_t* data, int length, BatchHeader& header) {
    header = BatchHeader{};
    const uint8_t* end = data + length;
    const uint8_t* p = std::find(data, end, uint8_t{0});
    if (p == end) return HeaderKind::Bad;
    if (p == data) return HeaderKind::End;
    header.Name.assign(data, p);
    ++p;
    // No length: the file then ends as an XMODEM file does, filled out to whole blocks.
    if (p == end || *p == 0) return HeaderKind::File;
    int64_t size = 0;
    if (!ReadNumber(p, end, 10, MostHeaderSize, size)) return HeaderKind::Bad;
    header.Size = size;
    // The time is a help, not a need: one that cannot be read is left out.
    if (p < end && *p == ' ') {
        ++p;
        int64_t modified = 0;
        if (ReadNumber(p, end, 8, MostModified, modified)) header.Modified = modified;
    }
    // The mode and the serial are passed over; the batch's remainder is a help for the
    // progress shown, and one that cannot be read is left out.
    int64_t field = 0;
    for (int n = 0; n < 4 && p < end && *p == ' '; ++n) {
        ++p;
        const bool read = ReadNumber(p, end, n < 2 ? 8 : 10, MostRemaining, field);
        if (!read) break;
        if (n == 2) header.FilesLeft = field;
        if (n == 3) header.BytesLeft = field;
    }
    return HeaderKind::File;
}
