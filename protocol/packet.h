// What travels on the line: control characters, start signals, the CRC-16 and the
// checksum, and ReadDecoded, through which the receiver reads every packet byte after
// the SOH.
//
// Packets: SOH, block number, its complement, 128 data bytes, then the CRC-16 (high
// byte first) or the 8-bit checksum. In windowed mode the packet is preceded by SYN and
// every byte from the SOH on is stuffed: DLE, XON, XOFF and SYN go out as DLE followed
// by the value XOR 0x40, so a raw SYN never occurs inside a packet.
#pragma once

#include <cstdint>

namespace Ctl {
inline constexpr uint8_t SOH = 0x01;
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
inline constexpr uint8_t CtrlX = 24;  // the key that cancels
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

extern const uint16_t CrcTable[256];
uint16_t CrcUpdate(uint16_t crc, uint8_t b);

// 0..255 a byte; -1 timeout or lost carrier; -2 a SYN (windowed mode only).
int16_t ReadDecoded(int16_t seconds);
