// What travels on the line: control characters, start signals, the packet layout, the
// CRC-16 and the checksum, and ReadDecoded, through which the receiver reads every
// packet byte after the marker.
//
// Packets: a marker, block number, its complement, the data, then the CRC-16 (high
// byte first) or the 8-bit checksum. Which markers there are and how much data each
// one carries is said once, in PacketLayouts below; the sender, the receiver and the
// test peers all take it from there. In windowed mode the packet is preceded by SYN and
// every byte from the marker on is stuffed: DLE, XON, XOFF and SYN go out as DLE
// followed by the value XOR 0x40, so a raw SYN never occurs inside a packet.
#pragma once

#include <cstdint>

namespace Ctl {
inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t SYN = 0x16;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t StartCrc = 'C';
inline constexpr uint8_t StartWindowed = 'W';
inline constexpr uint8_t CtrlX = 24;     // the key that cancels
inline constexpr uint8_t Filler = 0x1A;  // fills out the last block
}  // namespace Ctl

// The line value ReadDecoded gives for a SYN where a packet byte was expected.
inline constexpr int16_t LineSyn = -2;
inline constexpr int16_t LineNone = -1;

// True for the four values that windowed mode stuffs.
constexpr bool NeedsStuffing(uint8_t b) {
    return b == Ctl::DLE || b == Ctl::XON || b == Ctl::XOFF || b == Ctl::SYN;
}
inline constexpr uint8_t StuffXor = 0x40;

// One kind of packet: the marker that starts it, the data bytes it carries, and
// whether a windowed transfer uses it.
struct PacketLayout {
    uint8_t Marker = 0;
    uint16_t DataBytes = 0;
    bool Windowed = false;
};

namespace Packet {
// The block number and its complement, between the marker and the data.
inline constexpr int NumberBytes = 2;
inline constexpr PacketLayout Layouts[] = {
    {Ctl::SOH, 128, true},
    // The 1K packet of the plain modes; windowed transfers keep to 128 bytes.
    {Ctl::STX, 1024, false},
};

// The bytes of the check value: the CRC-16, or the checksum.
constexpr int CheckBytes(bool crc) { return crc ? 2 : 1; }

// The layout a byte starts in the given mode, or null when it starts no packet there.
constexpr const PacketLayout* LayoutOf(int16_t marker, bool windowed) {
    for (const PacketLayout& layout : Layouts) {
        if (layout.Marker == marker && (layout.Windowed || !windowed)) return &layout;
    }
    return nullptr;
}

// The layout that carries this many data bytes, or null.
constexpr const PacketLayout* LayoutFor(uint16_t dataBytes) {
    for (const PacketLayout& layout : Layouts) {
        if (layout.DataBytes == dataBytes) return &layout;
    }
    return nullptr;
}

// Data and check value: what follows the block-number pair.
constexpr int BytesAfterNumbers(const PacketLayout& layout, bool crc) {
    return layout.DataBytes + CheckBytes(crc);
}

// The most data any packet of the mode carries.
constexpr uint16_t MostData(bool windowed) {
    uint16_t most = 0;
    for (const PacketLayout& layout : Layouts) {
        if ((layout.Windowed || !windowed) && layout.DataBytes > most) most = layout.DataBytes;
    }
    return most;
}

// The most line bytes a packet of the mode takes, marker included. Windowed: SYN, the
// marker, and every byte after it stuffed to two but for the block-number pair, which
// is never stuffed twice (a number and its complement are never both DLE, XON, XOFF or
// SYN).
constexpr int LongestLine(bool windowed) {
    const int data = MostData(windowed);
    if (windowed) return 1 + 1 + (NumberBytes + 1) + 2 * (data + CheckBytes(true));
    return 1 + NumberBytes + data + CheckBytes(true);
}
static_assert(LongestLine(true) == 265);
}  // namespace Packet

extern const uint16_t CrcTable[256];
uint16_t CrcUpdate(uint16_t crc, uint8_t b);

// A packet's check value as it is summed, by the sender over the data it sends and by the
// receiver over what it reads: the CRC-16 (the receiver sums the two CRC bytes too and
// finds 0 for a packet that arrived whole), or the checksum, the low 8 bits of the sum.
struct CheckValue {
    bool Crc = true;
    uint16_t Value = 0;
    void Add(uint8_t b) { Value = Crc ? CrcUpdate(Value, b) : static_cast<uint16_t>((Value + b) & 0xFF); }
};

// 0..255 a byte; -1 timeout or lost carrier; -2 a SYN (windowed mode only).
int16_t ReadDecoded(int16_t seconds);
// The same, waiting up to ms pauses of 1 ms for each byte.
int16_t ReadDecodedWithin(uint16_t ms);
