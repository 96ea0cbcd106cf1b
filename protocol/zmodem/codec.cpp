// The ZMODEM codec (see codec.h).
#include "protocol/zmodem/codec.h"

#include <cstdio>
#include <cstring>

#include "protocol/packet.h"

namespace Zmodem {

namespace {

// Turns ZMODEM headers, data subpackets and file information into line bytes and back, without
// touching the line itself. On the way out, header and subpacket encoders take the check value
// over the raw bytes and pass those bytes through one escaper, whose memory of the previous byte
// must carry on from call to call. On the way in, a state machine takes one byte at a time and
// keeps partial input, results and the next state in the caller's Decoder. A good header of a
// data-carrying type leads it into subpackets; damage sends it back to hunting for a header. The
// decoder hands over a subpacket's bytes without interpreting them, and separate functions build
// and parse the file information.
constexpr std::string_view FrameNames[FrameTypeCount] = {
    "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE",      "ZSKIP",  "ZNAK", "ZABORT",   "ZFIN",     "ZRPOS",
    "ZDATA",   "ZEOF",   "ZFERR",  "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND", "ZSTDERR",
};

// Entry i is the register after byte i from 0, by the reflected polynomial.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Each step shifts the lowest bit out and folds the polynomial in when that bit was 1.
        // Entry 128 shifts down to 1 in seven steps, and the eighth gives 0xedb88320.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> Crc32Table = MakeCrc32Table();
// Checks two entries while compiling, so a wrong polynomial or shift direction stops the build
// instead of failing every CRC-32 on the line.
static_assert(Crc32Table[1] == 0x77073096u && Crc32Table[255] == 0x2d02ef8du);

constexpr char HexDigits[] = "0123456789abcdef";

// A hex digit of either case, or -1.
int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Masking the high bit lets one test cover both parities: 0x11 and 0x91, 0x13 and 0x93.
bool IsFlowControl(uint8_t b) { return (b & 0x7f) == 0x11 || (b & 0x7f) == 0x13; }

// Starts from 0. The decoder relies on a property of this check: run over a header's five bytes
// and then its check value, high byte first, it comes to 0.
uint16_t Crc16Of(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = CrcUpdate(crc, data[i]);
    return crc;
}

}  // namespace

std::string FrameName(uint8_t type) {
    // The bound guards the array index, since a type comes from the line and may be anything up to
    // 255.
    if (type < FrameTypeCount) return std::string(FrameNames[type]);
    return "frame " + std::to_string(type);
}

// Decides for the decoder whether a good header leads into subpacket data or back to the hunt.
// Unknown types take the default and count as carrying none.
bool CarriesData(uint8_t type) {
    switch (static_cast<FrameType>(type)) {
        case FrameType::ZSINIT:
        case FrameType::ZFILE:
        case FrameType::ZDATA:
        case FrameType::ZCOMMAND:
        case FrameType::ZSTDERR:
            return true;
        default:
            return false;
    }
}

Header PositionHeader(FrameType type, uint32_t position, HeaderForm form) {
    Header h;
    h.Type = static_cast<uint8_t>(type);
    // Low byte first: position 0x00012345 is stored as 45 23 01 00.
    for (int i = 0; i < 4; ++i) h.Data[i] = static_cast<uint8_t>(position >> (8 * i));
    h.Form = form;
    return h;
}

uint32_t PositionOf(const Header& header) {
    uint32_t position = 0;
    // Starts at the high byte, so that each shift makes room for the next lower one: 00 01 23 45
    // is gathered back into 0x00012345.
    for (int i = 3; i >= 0; --i) position = (position << 8) | header.Data[i];
    return position;
}

Header FlagsHeader(FrameType type, uint8_t zf0, uint8_t zf1, uint8_t zf2, uint8_t zf3, HeaderForm form) {
    Header h;
    h.Type = static_cast<uint8_t>(type);
    h.Data[ZF0] = zf0;
    h.Data[ZF1] = zf1;
    h.Data[ZF2] = zf2;
    h.Data[ZF3] = zf3;
    h.Form = form;
    return h;
}

// The capabilities and the buffer size share the four data bytes without overlap: caps 0x23 with a
// buffer of 1024 (0x0400) gives 00 04 00 23.
Header InitHeader(uint8_t caps, uint16_t bufferSize) {
    Header h = FlagsHeader(FrameType::ZRINIT, caps);
    h.Data[ZP0] = static_cast<uint8_t>(bufferSize & 0xff);
    h.Data[ZP0 + 1] = static_cast<uint8_t>(bufferSize >> 8);
    return h;
}

// One table step on the running register. It does not complement, so callers must start from
// Crc32Start and invert the final value themselves.
uint32_t Crc32Update(uint32_t crc, uint8_t b) { return Crc32Table[(crc ^ b) & 0xff] ^ (crc >> 8); }

// Start, update and complement in one call, for bytes that lie together. With length 0 the result
// is 0.
uint32_t Crc32Of(const uint8_t* data, size_t length) {
    uint32_t crc = Crc32Start;
    for (size_t i = 0; i < length; ++i) crc = Crc32Update(crc, data[i]);
    return ~crc;
}

// Only decides and leaves the escaper unchanged. The answer for CR depends on Previous, so bytes
// must be asked about in the order they go out.
bool MustEscape(const Escaper& escaper, uint8_t b) {
    switch (b) {
        case ZDLE:
        case 0x10:
        case 0x90:
        case 0x11:
        case 0x91:
        case 0x13:
        case 0x93:
            return true;
        case 0x0d:
        case 0x8d:
            // "@" CR is what some links take for a command to the modem or the network.
            if ((escaper.Previous & 0x7f) == '@') return true;
            break;
        default:
            break;
    }
    // Bits 5 and 6 are both clear exactly in 0x00-0x1f and 0x80-0x9f, so one mask finds the
    // control characters of both parities.
    return escaper.Controls && (b & 0x60) == 0;
}

size_t EscapeByte(Escaper& escaper, uint8_t b, uint8_t* out) {
    // Must come before Previous is updated: a CR has to be judged by the byte ahead of it, not by
    // itself.
    const bool escape = MustEscape(escaper, b);
    escaper.Previous = b;
    if (!escape) {
        out[0] = b;
        return 1;
    }
    out[0] = ZDLE;
    // Flipping bit 6 moves a control character into the printable columns: 0x11 goes out as 0x18
    // 0x51, and ZDLE itself as 0x18 0x58. The decoder undoes it with the same XOR.
    out[1] = static_cast<uint8_t>(b ^ EscapeXor);
    return 2;
}

// The caller must provide MostHeaderBytes (21) at out. Both extremes reach it: a hex header is 4
// lead bytes, 14 digits, CR, LF and XON, and a fully escaped CRC-32 header is 3 + 2 * 9.
size_t EncodeHeader(const Header& header, Escaper& escaper, uint8_t* out) {
    uint8_t raw[5] = {header.Type, header.Data[0], header.Data[1], header.Data[2], header.Data[3]};
    size_t n = 0;
    if (header.Form == HeaderForm::Hex) {
        const uint16_t crc = Crc16Of(raw, 5);
        const uint8_t all[7] = {raw[0],
                                raw[1],
                                raw[2],
                                raw[3],
                                raw[4],
                                static_cast<uint8_t>(crc >> 8),
                                static_cast<uint8_t>(crc & 0xff)};
        out[n++] = ZPAD;
        out[n++] = ZPAD;
        out[n++] = ZDLE;
        out[n++] = ZHEX;
        // Seven bytes give 14 digits, high nibble first, so 0x23 goes out as '2' '3'. Digits need
        // no escaping, and the hex form leaves the escaper as it was.
        for (uint8_t b : all) {
            out[n++] = static_cast<uint8_t>(HexDigits[b >> 4]);
            out[n++] = static_cast<uint8_t>(HexDigits[b & 0x0f]);
        }
        out[n++] = '\r';
        out[n++] = '\n' | 0x80;
        // A receiver's XOFF may have stopped the line; ZFIN and ZACK go without, as the
        // end of a session and the answers to a sender that waits must not leave a stray
        // byte behind.
        if (header.Type != static_cast<uint8_t>(FrameType::ZFIN) &&
            header.Type != static_cast<uint8_t>(FrameType::ZACK))
            out[n++] = Ctl::XON;
        return n;
    }
    const bool crc32 = header.Form == HeaderForm::Binary32;
    out[n++] = ZPAD;
    out[n++] = ZDLE;
    out[n++] = crc32 ? ZBIN32 : ZBIN;
    // The lead-in and the form letter go out raw, as the decoder needs them to recognise the
    // header. From the type byte on everything is escaped, the check value too, since its bytes
    // can take any value.
    for (uint8_t b : raw) n += EscapeByte(escaper, b, out + n);
    if (crc32) {
        const uint32_t crc = Crc32Of(raw, 5);
        for (int i = 0; i < 4; ++i) n += EscapeByte(escaper, static_cast<uint8_t>(crc >> (8 * i)), out + n);
    } else {
        const uint16_t crc = Crc16Of(raw, 5);
        n += EscapeByte(escaper, static_cast<uint8_t>(crc >> 8), out + n);
        n += EscapeByte(escaper, static_cast<uint8_t>(crc & 0xff), out + n);
    }
    return n;
}

std::vector<uint8_t> EncodeHeader(const Header& header, Escaper& escaper) {
    // Allocates for the worst case and then cuts to the length written, so the encoder cannot run
    // past the end.
    std::vector<uint8_t> out(MostHeaderBytes);
    out.resize(EncodeHeader(header, escaper, out.data()));
    return out;
}

std::vector<uint8_t> EncodeHeader(const Header& header) {
    // A fresh escaper has Controls off and no previous byte. That makes no difference to a hex
    // header, but a binary one gets only the basic escapes here.
    Escaper escaper;
    return EncodeHeader(header, escaper);
}

// Needs room for MostSubpacketBytes(length) at out, which is 2059 for 1024 data bytes. With length
// 0 it still writes a valid subpacket: the end code and a check over that code alone.
size_t EncodeSubpacket(const uint8_t* data, size_t length, SubpacketEnd end, bool crc32, Escaper& escaper,
                       uint8_t* out) {
    size_t n = 0;
    const auto code = static_cast<uint8_t>(end);
    if (crc32) {
        uint32_t crc = Crc32Start;
        for (size_t i = 0; i < length; ++i) {
            crc = Crc32Update(crc, data[i]);
            n += EscapeByte(escaper, data[i], out + n);
        }
        // The end code is part of the check, though the ZDLE before it is not. A changed code
        // therefore fails the check instead of ending the frame in the wrong way.
        crc = ~Crc32Update(crc, code);
        out[n++] = ZDLE;
        out[n++] = code;
        // The byte now ahead of the check value on the line is the end code. Without this, a check
        // byte of 0x0d would be judged by the last data byte.
        escaper.Previous = code;
        for (int i = 0; i < 4; ++i) n += EscapeByte(escaper, static_cast<uint8_t>(crc >> (8 * i)), out + n);
    } else {
        uint16_t crc = 0;
        for (size_t i = 0; i < length; ++i) {
            crc = CrcUpdate(crc, data[i]);
            n += EscapeByte(escaper, data[i], out + n);
        }
        crc = CrcUpdate(crc, code);
        out[n++] = ZDLE;
        out[n++] = code;
        escaper.Previous = code;
        n += EscapeByte(escaper, static_cast<uint8_t>(crc >> 8), out + n);
        n += EscapeByte(escaper, static_cast<uint8_t>(crc & 0xff), out + n);
    }
    // The receiver may have sent XOFF while it wrote to disk: a frame that waits for its
    // answer ends with XON, so the answer can come.
    if (end == SubpacketEnd::ZCRCW) out[n++] = Ctl::XON;
    return n;
}

std::vector<uint8_t> EncodeSubpacket(const std::vector<uint8_t>& data, SubpacketEnd end, bool crc32,
                                     Escaper& escaper) {
    std::vector<uint8_t> out(MostSubpacketBytes(data.size()));
    out.resize(EncodeSubpacket(data.data(), data.size(), end, crc32, escaper, out.data()));
    return out;
}

// ---- The decoder -------------------------------------------------------------------------

namespace {

using State = Decoder::State;

// The codes 'h' to 'k' (0x68-0x6b) lie outside the range that escaping produces, so ZDLE and one
// of them cannot be mistaken for an escaped data byte.
bool IsEndCode(uint8_t c) { return c >= static_cast<uint8_t>(SubpacketEnd::ZCRCE) && c <= 'k'; }

// What follows a ZDLE: a data byte, or -1 for anything that is no escape.
int Unescape(uint8_t c) {
    if (c == ZRUB0) return 0x7f;
    if (c == ZRUB1) return 0xff;
    // Accepts 0x40-0x5f and 0xc0-0xdf, just the values that escaping a control character can give:
    // 0x51 becomes 0x11 and 0xd1 becomes 0x91.
    if ((c & 0x60) == 0x40) return c ^ EscapeXor;
    return -1;
}

// Resets only the reading between frames. Got, Data and the result flags stay, because the
// finishing functions call this just before they report an event whose results the caller still
// has to read.
void StartHunt(Decoder& d) {
    d.At = State::Hunt;
    d.Escaped = false;
    d.Pads = 0;
    d.SawO = false;
}

// Empties the data buffer for a new frame. DataCrc32 is not touched: the caller sets it from the
// form of the header just read.
void StartData(Decoder& d) {
    d.At = State::Data;
    d.Escaped = false;
    d.DataLength = 0;
    d.CheckCount = 0;
    d.NextSubpacket = false;
}

// The binary header's bytes are all in: check it.
Event FinishBinary(Decoder& d) {
    const bool crc32 = d.Got.Form == HeaderForm::Binary32;
    bool good = false;
    if (crc32) {
        const uint32_t crc = Crc32Of(d.Raw, 5);
        const uint32_t sent = static_cast<uint32_t>(d.Raw[5]) | static_cast<uint32_t>(d.Raw[6]) << 8 |
                              static_cast<uint32_t>(d.Raw[7]) << 16 | static_cast<uint32_t>(d.Raw[8]) << 24;
        good = crc == sent;
    } else {
        // Runs over the five header bytes and the two check bytes together; 0 means that the check
        // held.
        good = Crc16Of(d.Raw, 7) == 0;
    }
    d.Got.Type = d.Raw[0];
    for (int i = 0; i < 4; ++i) d.Got.Data[i] = d.Raw[1 + i];
    d.HeaderGood = good;
    // The type of a damaged header cannot be relied on, so only a good one may switch the decoder
    // to reading data.
    if (good && CarriesData(d.Got.Type)) {
        d.DataCrc32 = crc32;
        StartData(d);
    } else {
        StartHunt(d);
    }
    return Event::Header;
}

// Reports the header at its 14th digit, before CR and LF have come. The choice between data and
// hunting waits for the line end, which reads HeaderGood and Got.Type again, so both must stay
// unchanged until then.
Event FinishHex(Decoder& d) {
    d.Got.Type = d.Raw[0];
    for (int i = 0; i < 4; ++i) d.Got.Data[i] = d.Raw[1 + i];
    d.Got.Form = HeaderForm::Hex;
    d.HeaderGood = Crc16Of(d.Raw, 7) == 0;
    d.At = State::HexLineEnd;
    d.LineEnds = 0;
    return Event::Header;
}

// A header that broke off: reported bad, with what had been read of it.
Event BrokenHeader(Decoder& d) {
    d.Got.Type = d.Raw[0];
    // Bytes that did not arrive read as 0. With RawCount 3, for the type and two data bytes,
    // Data[0] and Data[1] are filled and the other two are cleared.
    for (int i = 0; i < 4; ++i) d.Got.Data[i] = d.RawCount > 1 + i ? d.Raw[1 + i] : 0;
    d.HeaderGood = false;
    StartHunt(d);
    return Event::Header;
}

Event FinishSubpacket(Decoder& d) {
    bool good = false;
    const auto code = static_cast<uint8_t>(d.End);
    if (d.DataCrc32) {
        uint32_t crc = Crc32Start;
        for (size_t i = 0; i < d.DataLength; ++i) crc = Crc32Update(crc, d.Data[i]);
        crc = ~Crc32Update(crc, code);
        const uint32_t sent =
            static_cast<uint32_t>(d.CheckBytes[0]) | static_cast<uint32_t>(d.CheckBytes[1]) << 8 |
            static_cast<uint32_t>(d.CheckBytes[2]) << 16 | static_cast<uint32_t>(d.CheckBytes[3]) << 24;
        good = crc == sent;
    } else {
        uint16_t crc = 0;
        for (size_t i = 0; i < d.DataLength; ++i) crc = CrcUpdate(crc, d.Data[i]);
        crc = CrcUpdate(crc, code);
        // The CRC-16 arrives high byte first, the reverse of the CRC-32 above: check bytes 12 34
        // stand for 0x1234.
        good = crc == (static_cast<uint16_t>(d.CheckBytes[0] << 8) | d.CheckBytes[1]);
    }
    d.DataGood = good;
    d.DataTooLong = false;
    // After a damaged subpacket nothing of the frame can be placed: the next header says.
    if (!good || EndsFrame(d.End)) {
        StartHunt(d);
    } else {
        // The next subpacket starts with the next byte: the data reported stays until then.
        d.At = State::Data;
        d.Escaped = false;
        d.CheckCount = 0;
        // DecodeByte clears DataLength when it sees this flag. Calling StartData here instead
        // would empty the result before the caller had read it.
        d.NextSubpacket = true;
    }
    return Event::Subpacket;
}

// End is not set here, so after a break inside the data it still holds an earlier code; use it
// only when DataGood is true.
Event BrokenSubpacket(Decoder& d, bool tooLong) {
    d.DataGood = false;
    d.DataTooLong = tooLong;
    StartHunt(d);
    return Event::Subpacket;
}

// A byte between frames.
Event HuntByte(Decoder& d, uint8_t b) {
    if (b == ZPAD) {
        d.At = State::Pad;
        d.Pads = 1;
        d.SawO = false;
        return Event::None;
    }
    if (b == 'O') {
        if (d.SawO) {
            d.SawO = false;
            return Event::OverAndOut;
        }
        d.SawO = true;
        return Event::None;
    }
    // A single 'O' is held back until the next byte shows whether it was half of "OO". In "Ox"
    // both bytes count as skipped.
    if (d.SawO) ++d.Skipped;
    d.SawO = false;
    // A ZDLE is left out of the noise count, as it may belong to a cancel.
    if (b != ZDLE) ++d.Skipped;
    return Event::None;
}

}  // namespace

// If called right after a hex header is reported, the CR and LF still to come are counted as
// skipped bytes.
void SeekHeader(Decoder& decoder) { StartHunt(decoder); }

Event DecodeByte(Decoder& d, uint8_t b) {
    // Flow control never reaches the frames: a sender escapes every XON and XOFF it means.
    if (IsFlowControl(b)) return Event::None;
    if (b == ZDLE) {
        // Counted ahead of the state switch, so a cancel works in the middle of a header or data.
        // Encoded output has no such run, because an escaped ZDLE goes out as 0x18 0x58. The count
        // restarts after each cancel, so ten CANs in a row report two.
        if (++d.Cans >= CancelRun) {
            d.Cans = 0;
            StartHunt(d);
            return Event::Cancel;
        }
    } else {
        d.Cans = 0;
    }

    switch (d.At) {
        case State::Hunt:
            return HuntByte(d, b);

        case State::Pad:
            if (b == ZPAD) {
                ++d.Pads;
                return Event::None;
            }
            if (b == ZDLE) {
                d.At = State::PadDle;
                return Event::None;
            }
            // The pads led to no header and become noise. They must be added before StartHunt
            // clears them; the byte is then looked at afresh, as it may be the first 'O' of "OO".
            d.Skipped += d.Pads;
            StartHunt(d);
            return HuntByte(d, b);

        case State::PadDle:
            d.RawCount = 0;
            d.Escaped = false;
            if (b == ZHEX) {
                d.At = State::HexDigits;
                d.HexNibbles = 0;
                return Event::None;
            }
            if (b == ZBIN || b == ZBIN32) {
                d.At = State::Binary;
                // Set before any header byte is read, because the form decides how many bytes the
                // Binary state waits for.
                d.Got.Form = b == ZBIN32 ? HeaderForm::Binary32 : HeaderForm::Binary16;
                return Event::None;
            }
            if (b == ZDLE) return Event::None;  // a CAN run, or ZDLE ZDLE ahead of the letter
            d.Skipped += d.Pads;
            StartHunt(d);
            return HuntByte(d, b);

        case State::HexDigits: {
            const int v = HexValue(b);
            if (v < 0) {
                // The digits broke off: a bad header, and the byte may start the next one.
                d.Got.Form = HeaderForm::Hex;
                // Counts whole bytes only: after five digits two bytes are known, and the
                // half-read third is left out.
                d.RawCount = d.HexNibbles / 2;
                BrokenHeader(d);
                if (b == ZPAD) {
                    d.At = State::Pad;
                    d.Pads = 1;
                } else if (b != ZDLE) {
                    ++d.Skipped;
                }
                return Event::Header;
            }
            uint8_t& raw = d.Raw[d.HexNibbles / 2];
            // The first digit of a pair overwrites what an earlier header left in the byte, the
            // second fills the low half: '2' gives 0x20, then '3' gives 0x23.
            raw = (d.HexNibbles % 2 == 0) ? static_cast<uint8_t>(v << 4) : static_cast<uint8_t>(raw | v);
            if (++d.HexNibbles == 14) return FinishHex(d);
            return Event::None;
        }

        case State::HexLineEnd: {
            // CR, then LF, either with the high bit; then data or the next frame.
            const uint8_t low = b & 0x7f;
            // LineEnds is 0 at first, 1 after CR and 2 after LF. An LF without its CR is accepted;
            // a second CR is not, and falls through to be handled as the first byte after the
            // header.
            if ((d.LineEnds == 0 && low == '\r') || (d.LineEnds <= 1 && low == '\n')) {
                d.LineEnds = low == '\r' ? 1 : 2;
                if (d.LineEnds == 2) {
                    if (d.HeaderGood && CarriesData(d.Got.Type)) {
                        d.DataCrc32 = false;
                        StartData(d);
                    } else {
                        StartHunt(d);
                    }
                }
                return Event::None;
            }
            if (d.HeaderGood && CarriesData(d.Got.Type)) {
                d.DataCrc32 = false;
                StartData(d);
                return DecodeByte(d, b);
            }
            // The line end was missing or cut short. Handing the byte to the hunt keeps a ZPAD
            // that already starts the next header.
            StartHunt(d);
            return HuntByte(d, b);
        }

        case State::Binary: {
            if (b == ZDLE) {
                d.Escaped = true;
                return Event::None;
            }
            // Wider than a byte, so that -1 from Unescape stays distinct from a decoded 0xff.
            int value = b;
            if (d.Escaped) {
                d.Escaped = false;
                value = Unescape(b);
                if (value < 0) return BrokenHeader(d);
            }
            d.Raw[d.RawCount++] = static_cast<uint8_t>(value);
            // The type and four data bytes, plus four or two of check value. Testing after each
            // stored byte keeps RawCount within the nine bytes of Raw.
            const int whole = d.Got.Form == HeaderForm::Binary32 ? 9 : 7;
            if (d.RawCount == whole) return FinishBinary(d);
            return Event::None;
        }

        case State::Data:
        case State::Check: {
            // The first byte after a reported subpacket gives up its data. A caller must therefore
            // use or copy Data before feeding the next byte.
            if (d.NextSubpacket) {
                d.NextSubpacket = false;
                d.DataLength = 0;
            }
            if (b == ZDLE) {
                d.Escaped = true;
                return Event::None;
            }
            int value = b;
            if (d.Escaped) {
                d.Escaped = false;
                // End codes count only while data is being read. Among the check bytes the same
                // pair is no valid escape, and breaks the subpacket.
                if (d.At == State::Data && IsEndCode(b)) {
                    d.End = static_cast<SubpacketEnd>(b);
                    d.At = State::Check;
                    d.CheckCount = 0;
                    return Event::None;
                }
                value = Unescape(b);
                if (value < 0) return BrokenSubpacket(d, false);
            }
            if (d.At == State::Check) {
                d.CheckBytes[d.CheckCount++] = static_cast<uint8_t>(value);
                if (d.CheckCount == (d.DataCrc32 ? 4 : 2)) return FinishSubpacket(d);
                return Event::None;
            }
            // Tested only when another data byte arrives, so a subpacket of exactly 8192 bytes
            // passes and the 8193rd byte breaks it. What follows is then hunted through for a
            // header.
            if (d.DataLength == MostSubpacketData) return BrokenSubpacket(d, true);
            d.Data[d.DataLength++] = static_cast<uint8_t>(value);
            return Event::None;
        }
    }
    return Event::None;
}

// ---- ZFILE's information subpacket -----------------------------------------------------

namespace {

// A field's digits in the given base up to a space, a NUL or the end. False when it holds
// anything else or has no digit; too large when it passes most.
enum class Number { Ok, Bad, TooLarge };
// Leaves p on the space, NUL or end that closed the field, from where the caller goes on. The
// value is to be used only on Ok. The digit test works for bases up to 10.
Number ReadField(const uint8_t*& p, const uint8_t* end, int base, int64_t most, int64_t& value) {
    value = 0;
    int digits = 0;
    bool tooLarge = false;
    for (; p < end && *p != ' ' && *p != 0; ++p) {
        if (*p < '0' || *p >= '0' + base) return Number::Bad;
        // Once past the limit it stops multiplying, so a long run of digits cannot overflow. The
        // remaining characters are still checked, and a stray letter makes the field Bad rather
        // than TooLarge.
        if (!tooLarge) {
            value = value * base + (*p - '0');
            if (value > most) tooLarge = true;
        }
        ++digits;
    }
    if (digits == 0) return Number::Bad;
    return tooLarge ? Number::TooLarge : Number::Ok;
}

// Times and counts beyond these are no values a file system gives: a damaged field.
inline constexpr int64_t MostField = int64_t{1} << 40;

}  // namespace

// The messages spell out the values of MostNameBytes and MostFileLength, so they must be changed
// together with those constants.
std::string_view InfoProblem(InfoResult result) {
    switch (result) {
        case InfoResult::Ok:
            return "";
        case InfoResult::NoName:
            return "the file information has no name";
        case InfoResult::NameTooLong:
            return "the file name is longer than 1024 bytes";
        case InfoResult::BadLength:
            return "the file length is not a number";
        case InfoResult::TooLarge:
            return "the file length is over 2 GiB";
    }
    return "";
}

// Clears info first, so fields that were not sent keep -1. When the length is refused, the name
// has already been filled in.
InfoResult ParseFileInfo(const uint8_t* data, size_t length, FileInfo& info) {
    info = FileInfo{};
    const uint8_t* end = data + length;
    const uint8_t* p = static_cast<const uint8_t*>(std::memchr(data, 0, length));
    if (p == nullptr) return length > MostNameBytes ? InfoResult::NameTooLong : InfoResult::NoName;
    if (p == data) return InfoResult::NoName;
    if (static_cast<size_t>(p - data) > MostNameBytes) return InfoResult::NameTooLong;
    info.Name.assign(data, p);
    ++p;
    // A name alone is valid, and Length then stays -1.
    if (p == end || *p == 0) return InfoResult::Ok;
    int64_t value = 0;
    switch (ReadField(p, end, 10, MostFileLength, value)) {
        case Number::Bad:
            return InfoResult::BadLength;
        case Number::TooLarge:
            return InfoResult::TooLarge;
        case Number::Ok:
            info.Length = value;
            break;
    }
    // The rest is help, not need: the first field that cannot be read ends them.
    int64_t* const rest[] = {&info.Modified, &info.FileMode, nullptr, &info.FilesLeft, &info.BytesLeft};
    const int bases[] = {8, 8, 10, 10, 10};
    for (int i = 0; i < 5; ++i) {
        if (p == end || *p != ' ') break;
        ++p;
        // Fields read before the bad one keep their values, and the result is still Ok.
        if (ReadField(p, end, bases[i], MostField, value) != Number::Ok) break;
        if (rest[i] != nullptr) *rest[i] = value;
    }
    return InfoResult::Ok;
}

std::vector<uint8_t> BuildFileInfo(const FileInfo& info) {
    // Large enough for the greatest values: 41 characters for length and time, then at most 22, 2,
    // 20 and 20 for the rest, 105 in all. The later writes rely on n staying inside it.
    char fields[128] = {};
    int n = std::snprintf(fields, sizeof fields, "%lld %llo",
                          static_cast<long long>(info.Length < 0 ? 0 : info.Length),
                          static_cast<unsigned long long>(info.Modified < 0 ? 0 : info.Modified));
    // Mode, serial, files left, bytes left: up to the last one given.
    const int64_t rest[] = {info.FileMode, 0, info.FilesLeft, info.BytesLeft};
    // Fields are told apart only by their place, so each gap before the last one given is written
    // as 0. With only BytesLeft set to 3000, the rest reads " 0 0 0 3000".
    int last = -1;
    if (info.FileMode >= 0) last = 1;
    if (info.FilesLeft >= 0) last = 2;
    if (info.BytesLeft >= 0) last = 3;
    for (int i = 0; i <= last; ++i) {
        const int64_t v = rest[i] < 0 ? 0 : rest[i];
        n += std::snprintf(fields + n, sizeof fields - static_cast<size_t>(n), i < 2 ? " %llo" : " %lld",
                           static_cast<long long>(v));
    }
    // Cut to the longest name that ParseFileInfo accepts.
    const size_t nameBytes = info.Name.size() < MostNameBytes ? info.Name.size() : MostNameBytes;
    std::vector<uint8_t> out(info.Name.begin(), info.Name.begin() + static_cast<std::ptrdiff_t>(nameBytes));
    out.push_back(0);
    // Copies n characters without the terminator of snprintf; the closing NUL is added below. Name
    // "a", Length 5 and Modified 8 give 'a', NUL, "5 10", NUL, as the time is octal.
    out.insert(out.end(), fields, fields + n);
    out.push_back(0);
    return out;
}

}  // namespace Zmodem
