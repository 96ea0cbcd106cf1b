// The mode of a transfer: which protocol is in force, as one value that each side's start
// exchange settles, and the one table of the texts that name it. The send window, the
// receive window and the summary line all read their text from ModeTexts.
//
// The packet layer reads two facts of the mode that it needs byte by byte,
// TransferState::WindowedMode and CrcMode; they are set with the mode. The packet size of
// a send is the /K switch's, in YMODEM as in XMODEM.
#pragma once

#include <cstdint>
#include <string_view>

enum class TransferMode : uint8_t {
    Windowed,  // the windowed protocol
    Crc,       // XMODEM-CRC
    Checksum,  // XMODEM with the arithmetic checksum
    OneK,      // XMODEM with 1K packets, either check
    Ymodem,    // a YMODEM batch of one file
    Zmodem,    // ZMODEM (protocol/zmodem/)
};

struct ModeText {
    TransferMode Mode;
    std::string_view Name;     // the summary line
    std::string_view Send;     // the send window's Mode line
    std::string_view Receive;  // the receive window's Mode line
};

// The receive window writes its mode over the offer texts; the modes it learns only after
// the start ("1K", "Ymodem", "Zmodem") are blank-filled over the longest, "Trying Checksum Xmodem.".
inline constexpr ModeText ModeTexts[] = {
    {TransferMode::Windowed, "Kestrel", "Kestrel Send.  ", "Kestrel.      "},
    {TransferMode::Crc, "CRC Xmodem", "CRC Xmodem Send.", "CRC Xmodem.   "},
    {TransferMode::Checksum, "Checksum Xmodem", "Checksum Xmodem Send.", "CSUM Xmodem.  "},
    {TransferMode::OneK, "1K Xmodem", "1K Xmodem Send.", "1K Xmodem.             "},
    {TransferMode::Ymodem, "Ymodem", "Ymodem Send.  ", "Ymodem.                "},
    {TransferMode::Zmodem, "Zmodem", "Zmodem Send.  ", "Zmodem.                "},
};

// The switches as the command line and KESTREL_SWITCHES gave them (control/switches.h
// reads them, with the letters that were no switch); all off without them. Each side
// reads the ones of its direction from Transfer.Given.
struct SwitchFlags {
    bool PlainLines = false;   // B: status as plain lines, no full-screen drawing
    bool CrcFirst = false;     // C: a receive starts with the XMODEM-CRC offer
    bool LongPackets = false;  // K: a send uses 1K packets in the XMODEM modes
    bool Batch = false;        // Y: a send is a YMODEM batch of its files
    bool Zmodem = false;       // Z: a send is ZMODEM; a receive starts with ZRINIT
};

constexpr const ModeText& TextsOf(TransferMode mode) {
    for (const ModeText& text : ModeTexts) {
        if (text.Mode == mode) return text;
    }
    return ModeTexts[0];
}
