// ZMODEM on the wire: frame types, headers, ZDLE escaping, data subpackets, the CRC-32,
// the file information of ZFILE, and the decoder that turns the incoming bytes into
// events. Pure functions and plain state: nothing here reads or writes the line, so the
// sender and the receiver (and their tests) build on the same bytes.
//
// A frame is a header (a type and four data bytes, with its check value), followed for
// some types by data subpackets. A header goes out in one of three forms: hex (ZPAD
// ZPAD ZDLE 'B', 14 lowercase hex digits, CR, LF with the high bit, and XON for most
// types), binary with a CRC-16 (ZPAD ZDLE 'A') or binary with a CRC-32 (ZPAD ZDLE 'C').
// A subpacket uses the check of the header before it: CRC-16 after a hex or 'A' header,
// CRC-32 after a 'C' one. Positions travel low byte first (ZP0..ZP3), flags in the same
// four bytes with ZF0 last. The CRC-16 is the packet layer's (protocol/packet.h), sent
// high byte first; the CRC-32 is sent low byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zmodem {

inline constexpr uint8_t ZPAD = '*';
inline constexpr uint8_t ZDLE = 0x18;   // the escape; also CAN
inline constexpr uint8_t ZBIN = 'A';    // binary header, CRC-16
inline constexpr uint8_t ZHEX = 'B';    // hex header, CRC-16
inline constexpr uint8_t ZBIN32 = 'C';  // binary header, CRC-32
inline constexpr uint8_t ZRUB0 = 'l';   // ZDLE 'l' is 0x7f
inline constexpr uint8_t ZRUB1 = 'm';   // ZDLE 'm' is 0xff
inline constexpr uint8_t EscapeXor = 0x40;
inline constexpr uint8_t BS = 0x08;

enum class FrameType : uint8_t {
    ZRQINIT = 0,  // sender: are you there
    ZRINIT = 1,   // receiver: ready, with its capabilities and buffer size
    ZSINIT = 2,   // sender: its escaping wishes and attention string (data follows)
    ZACK = 3,     // position acknowledged
    ZFILE = 4,    // file information (data follows)
    ZSKIP = 5,    // receiver: skip this file
    ZNAK = 6,     // the last header was garbled
    ZABORT = 7,   // receiver: end the batch
    ZFIN = 8,     // the session is over
    ZRPOS = 9,    // receiver: send from this position
    ZDATA = 10,   // data at this position follows
    ZEOF = 11,    // the file ends at this position
    ZFERR = 12,   // fatal I/O error
    ZCRC = 13,    // file CRC query or reply
    ZCHALLENGE = 14,
    ZCOMPL = 15,    // a command is done, its status in the position bytes
    ZCAN = 16,      // never on the wire: the decoder's five CANs
    ZFREECNT = 17,  // sender: how much room is there
    ZCOMMAND = 18,  // sender: run this command (data follows); never run
    ZSTDERR = 19,   // text for the user (data follows)
};
inline constexpr int FrameTypeCount = 20;

// "ZRPOS", or "frame 37" for a type this side does not know.
std::string FrameName(uint8_t type);
// True for the frame types a data subpacket follows.
bool CarriesData(uint8_t type);

// How a subpacket ends: the code after its ZDLE, and what the receiver does.
enum class SubpacketEnd : uint8_t {
    ZCRCE = 'h',  // the frame ends, no reply; a header follows
    ZCRCG = 'i',  // another subpacket follows, no reply
    ZCRCQ = 'j',  // another subpacket follows; the receiver answers ZACK
    ZCRCW = 'k',  // the frame ends; the receiver answers ZACK (ZRPOS/ZSKIP after ZFILE)
};
// True for the two ends after which a header follows.
constexpr bool EndsFrame(SubpacketEnd end) {
    return end == SubpacketEnd::ZCRCE || end == SubpacketEnd::ZCRCW;
}

// ZRINIT's capabilities, in ZF0.
namespace Caps {
inline constexpr uint8_t CANFDX = 0x01;   // full duplex
inline constexpr uint8_t CANOVIO = 0x02;  // receives while it writes to disk
inline constexpr uint8_t CANBRK = 0x04;   // can send a break
inline constexpr uint8_t CANCRY = 0x08;   // can decrypt
inline constexpr uint8_t CANLZW = 0x10;   // can decompress
inline constexpr uint8_t CANFC32 = 0x20;  // wants CRC-32
inline constexpr uint8_t ESCCTL = 0x40;   // wants every control character escaped
inline constexpr uint8_t ESC8 = 0x80;     // wants 8th-bit bytes escaped
}  // namespace Caps
// ZSINIT's ZF0: the sender asks for escaping itself.
inline constexpr uint8_t TESCCTL = 0x40;
inline constexpr uint8_t TESC8 = 0x80;

// The four data bytes of a header, by the names of their two readings.
inline constexpr int ZP0 = 0;  // positions: ZP0 low byte .. ZP3 high byte
inline constexpr int ZP3 = 3;
inline constexpr int ZF0 = 3;  // flags: ZF0 is the last byte, ZF3 the first
inline constexpr int ZF1 = 2;
inline constexpr int ZF2 = 1;
inline constexpr int ZF3 = 0;

// ZFILE's ZF0 (conversion) and ZF1 (management: the low five bits, ZMSKNOLOC on top).
inline constexpr uint8_t ZCBIN = 1;
inline constexpr uint8_t ZCNL = 2;
inline constexpr uint8_t ZCRESUM = 3;
inline constexpr uint8_t ZMMASK = 0x1f;
inline constexpr uint8_t ZMSKNOLOC = 0x80;

enum class HeaderForm : uint8_t { Hex, Binary16, Binary32 };

struct Header {
    uint8_t Type = 0;  // a FrameType, or an unknown value as it came
    std::array<uint8_t, 4> Data = {};
    HeaderForm Form = HeaderForm::Hex;
};

// A header carrying a position (ZRPOS, ZDATA, ZEOF, ZACK), and the position one carries.
Header PositionHeader(FrameType type, uint32_t position, HeaderForm form = HeaderForm::Hex);
uint32_t PositionOf(const Header& header);
// A header carrying flags; zf0 goes out last.
Header FlagsHeader(FrameType type, uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0, uint8_t zf3 = 0,
                   HeaderForm form = HeaderForm::Hex);
// A receiver's ZRINIT: its capabilities and its buffer size (0: stream without limit).
Header InitHeader(uint8_t caps, uint16_t bufferSize = 0);

// CRC-32 (reflected 0xedb88320, start 0xffffffff, complemented at the end), byte by byte on
// the register: start with Crc32Start, finish with ~.
inline constexpr uint32_t Crc32Start = 0xffffffffu;
uint32_t Crc32Update(uint32_t crc, uint8_t b);
uint32_t Crc32Of(const uint8_t* data, size_t length);

// The escaping of a sender's output: what must go out as ZDLE, byte ^ 0x40. Always ZDLE,
// DLE, XON and XOFF of both parities, and CR of either parity after '@' of either parity;
// with Controls (the receiver's ESCCTL or the sender's own wish) every byte of 0x00-0x1f
// and 0x80-0x9f as well. 0x7f and 0xff go raw.
struct Escaper {
    bool Controls = false;
    uint8_t Previous = 0;  // the last byte escaped or not, before escaping
};
bool MustEscape(const Escaper& escaper, uint8_t b);
// Writes b as it goes out (one or two bytes) at out; returns how many.
size_t EscapeByte(Escaper& escaper, uint8_t b, uint8_t* out);

// The longest a header takes on the line: a binary CRC-32 header with every byte escaped.
inline constexpr size_t MostHeaderBytes = 3 + 2 * (5 + 4);
// Writes the header as it goes out; returns its length. A hex header ends CR, LF|0x80 and,
// but for ZFIN and ZACK, XON. escaper applies to the binary forms.
size_t EncodeHeader(const Header& header, Escaper& escaper, uint8_t* out);
std::vector<uint8_t> EncodeHeader(const Header& header, Escaper& escaper);
std::vector<uint8_t> EncodeHeader(const Header& header);

// The longest a subpacket of n data bytes takes on the line, the XON after ZCRCW included.
constexpr size_t MostSubpacketBytes(size_t n) { return 2 * n + 2 + 2 * 4 + 1; }
// Writes a data subpacket: the escaped data, ZDLE and the end code, the escaped check value
// (CRC-32 low byte first, or CRC-16 high byte first), and XON after ZCRCW.
size_t EncodeSubpacket(const uint8_t* data, size_t length, SubpacketEnd end, bool crc32, Escaper& escaper,
                       uint8_t* out);
std::vector<uint8_t> EncodeSubpacket(const std::vector<uint8_t>& data, SubpacketEnd end, bool crc32,
                                     Escaper& escaper);

// The cancel: ten CAN, then ten BS to wipe them from a terminal's screen.
inline constexpr uint8_t CancelSequence[20] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                               BS,   BS,   BS,   BS,   BS,   BS,   BS,   BS,   BS,   BS};
// Five CANs in a row cancel, whatever the decoder was reading.
inline constexpr int CancelRun = 5;
// What the sender writes last, after the receiver's ZFIN.
inline constexpr uint8_t OverAndOut[2] = {'O', 'O'};

// The longest data subpacket the decoder takes: what sz sends with --start-8k.
inline constexpr size_t MostSubpacketData = 8192;

// ---- The decoder -------------------------------------------------------------------------
//
// Fed one byte at a time, it reports what the bytes make: a header (good or not), a data
// subpacket (its end and whether its check held), a cancel, or "OO". Bytes between frames
// that start nothing are counted in Skipped. XON and XOFF of either parity that arrive
// unescaped are flow control and are dropped wherever they come; ZDLE never precedes one in
// what a sender means. After a good header of a type that carries data it reads
// subpackets, until one ends the frame (ZCRCE, ZCRCW) or fails its check or runs past
// MostSubpacketData; it then looks for a header again. The memory is the decoder itself:
// nothing is allocated.
enum class Event : uint8_t {
    None,        // nothing complete yet
    Header,      // Got holds it; HeaderGood says whether its check held
    Subpacket,   // Data[0..DataLength), End, DataGood
    Cancel,      // five CANs in a row
    OverAndOut,  // "OO" between frames
};

struct Decoder {
    // What the last event reported.
    Header Got;
    bool HeaderGood = false;
    std::array<uint8_t, MostSubpacketData> Data = {};
    size_t DataLength = 0;
    SubpacketEnd End = SubpacketEnd::ZCRCE;
    bool DataGood = false;
    bool DataTooLong = false;  // the subpacket failed because it ran past MostSubpacketData
    // Bytes passed over between frames, in all (a run of them is the line's noise).
    uint32_t Skipped = 0;

    // The reading, for DecodeByte only.
    enum class State : uint8_t {
        Hunt,        // between frames
        Pad,         // after one or more ZPAD
        PadDle,      // after ZPAD ZDLE: the form letter next
        HexDigits,   // the 14 digits of a hex header
        HexLineEnd,  // the CR and LF after a hex header
        Binary,      // the escaped bytes of a binary header
        Data,        // a subpacket's data
        Check,       // a subpacket's check value
    };
    State At = State::Hunt;
    bool Escaped = false;    // the last byte was a ZDLE (inside a binary header or a subpacket)
    int Cans = 0;            // CANs in a row
    bool SawO = false;       // an 'O' between frames
    uint32_t Pads = 0;       // ZPADs waiting to be known for a header's or for noise
    bool DataCrc32 = false;  // the check of the subpackets being read
    uint8_t Raw[9] = {};     // a header's bytes (type, four data, check) as they decode
    int RawCount = 0;
    int HexNibbles = 0;
    int LineEnds = 0;
    uint8_t CheckBytes[4] = {};
    int CheckCount = 0;
    bool NextSubpacket = false;  // a subpacket was reported and another follows
};

Event DecodeByte(Decoder& decoder, uint8_t b);
// Looks for a header from the next byte on, whatever it was reading: a receiver that has
// decided to pass over the rest of a frame.
void SeekHeader(Decoder& decoder);

// ---- ZFILE's information subpacket -----------------------------------------------------
//
// name NUL length(decimal) mtime(octal seconds since 1970) mode(octal) serial files-left
// bytes-left NUL; every field after the name may be missing, from any one on.
struct FileInfo {
    std::string Name;        // as sent: never a path on this side
    int64_t Length = -1;     // bytes; -1 when not given
    int64_t Modified = -1;   // seconds since 1970; -1 when not given or unreadable
    int64_t FileMode = -1;   // the sender's mode bits; -1 when not given
    int64_t FilesLeft = -1;  // this file included
    int64_t BytesLeft = -1;  // this file included
};

enum class InfoResult : uint8_t {
    Ok,
    NoName,       // empty, or no NUL after the name
    NameTooLong,  // longer than MostNameBytes
    BadLength,    // a length that is not a decimal number
    TooLarge,     // a length past MostFileLength
};
inline constexpr size_t MostNameBytes = 1024;
inline constexpr int64_t MostFileLength = int64_t{1} << 31;
// A sentence for the error: "the file name is longer than 1024 bytes".
std::string_view InfoProblem(InfoResult result);

InfoResult ParseFileInfo(const uint8_t* data, size_t length, FileInfo& info);
// The subpacket for info (fields that are -1 and all after them are left out, but the
// length and time, which are always written, a negative time as 0); the name is cut to fit.
std::vector<uint8_t> BuildFileInfo(const FileInfo& info);

}  // namespace Zmodem
