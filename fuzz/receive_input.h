// How a fuzz input for the receiver becomes the far end of COM1.
//
// The input is what the sender side puts on the line, with a flags byte in front:
//
//   byte 0, flags:
//     bits 0-1  when the stream starts: 0 at the first 'W', 1 at the first 'C',
//               2 at the first NAK (the checksum start signal), 3 at the first byte
//               the receiver sends, whatever it is
//     bit 2     the stream comes in segments with gaps (below); else one byte per ms
//     bit 3     the disk is nearly full: the next byte d leaves d * 64 bytes free
//     bit 4     Ctrl-X is typed: the next byte k gives the moment, k * 250 ms
//     bit 5     the sender hangs up after its last byte: carrier drops at the
//               receiver's next transmission once everything has arrived
//   then the stream.
//
// Segments: [gap][length][length bytes], repeated; the gap before a segment is gap ms
// for gap < 128 and (gap - 127) * 256 ms above (up to about 33 s, past every timeout
// of the receiver). Inside a segment the bytes come one per ms, as on a 9600 baud line.
//
// Shared by the fuzz target and the seed writer so that the seeds speak the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_input {

namespace Flag {
inline constexpr uint8_t TriggerMask = 0x03;
inline constexpr uint8_t Segmented = 0x04;
inline constexpr uint8_t DiskLimit = 0x08;
inline constexpr uint8_t CtrlX = 0x10;
inline constexpr uint8_t HangUp = 0x20;
}  // namespace Flag

namespace Trigger {
inline constexpr uint8_t Windowed = 0;
inline constexpr uint8_t Crc = 1;
inline constexpr uint8_t Checksum = 2;
inline constexpr uint8_t AnyByte = 3;
}  // namespace Trigger

inline constexpr uint64_t ByteMs = 1;
inline constexpr uint64_t KeyStepMs = 250;
inline constexpr int64_t DiskStep = 64;

inline uint64_t GapMs(uint8_t gap) { return gap < 128 ? gap : static_cast<uint64_t>(gap - 127) * 256; }

// One byte of the stream and when it arrives, in ms after the stream starts.
struct Timed {
    uint64_t atMs;
    uint8_t byte;
};

struct Parsed {
    uint8_t trigger = Trigger::Windowed;
    bool hangUp = false;
    int64_t diskFree = -1;  // -1: no limit
    int64_t keyAtMs = -1;   // -1: no key
    std::vector<Timed> stream;
};

inline Parsed Parse(const uint8_t* data, size_t size) {
    Parsed p;
    if (size == 0) return p;
    const uint8_t flags = data[0];
    size_t at = 1;
    p.trigger = flags & Flag::TriggerMask;
    p.hangUp = (flags & Flag::HangUp) != 0;
    if ((flags & Flag::DiskLimit) && at < size) p.diskFree = data[at++] * DiskStep;
    if ((flags & Flag::CtrlX) && at < size) p.keyAtMs = static_cast<int64_t>(data[at++] * KeyStepMs);
    uint64_t t = 0;
    if (flags & Flag::Segmented) {
        while (at < size) {
            t += GapMs(data[at++]);
            if (at >= size) break;
            size_t length = data[at++];
            for (; length > 0 && at < size; --length) {
                p.stream.push_back({t, data[at++]});
                t += ByteMs;
            }
        }
    } else {
        for (; at < size; ++at) {
            p.stream.push_back({t, data[at]});
            t += ByteMs;
        }
    }
    return p;
}

// The inverse, for seeds: flags, then the stream as one paced run or as segments.
struct Segment {
    uint8_t gap = 0;
    std::vector<uint8_t> bytes;  // at most 255
};

inline std::vector<uint8_t> Encode(uint8_t flags, const std::vector<uint8_t>& extras,
                                   const std::vector<Segment>& segments) {
    std::vector<uint8_t> out{flags};
    out.insert(out.end(), extras.begin(), extras.end());
    if (flags & Flag::Segmented) {
        for (const auto& s : segments) {
            for (size_t i = 0; i < s.bytes.size(); i += 255) {
                const size_t n = s.bytes.size() - i < 255 ? s.bytes.size() - i : 255;
                out.push_back(i == 0 ? s.gap : 0);
                out.push_back(static_cast<uint8_t>(n));
                out.insert(out.end(), s.bytes.begin() + i, s.bytes.begin() + i + n);
            }
        }
    } else {
        for (const auto& s : segments) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    return out;
}

}  // namespace fuzz_input
