// The ZMODEM codec against bytes that lrzsz's sz and rz wrote on this machine (taken
// from nullmodem's byte log of `sz FILE` -> `rz`, with -e, -o and `rz -e`), and the
// decoder's rules for what a peer may send.
//
// The files: hello.txt = "Hello, ZMODEM!\n"; esc.bin = 18 10 90 11 91 13 93 40 0d 7f ff
// (every byte sz escapes, CR after '@', and the two it never escapes); both with mtime
// 2024-01-02 03:04:05 UTC (octal 14544676445) and mode 644.
#include "protocol/zmodem/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Zmodem;

// Reads whitespace-separated hex words, one byte each; an empty string gives an empty vector. The
// cast keeps only the low byte, so two words run together lose one silently: "3736" becomes the
// single byte 36. A literal split over several source lines therefore needs a space at each join.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string word;
    while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

// Each char converts modulo 256, so "\x8a" arrives as byte 8a even where char is signed. A string
// built from a literal stops at its first NUL, which is why the callers add NULs as separate
// parts.
std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// A part written {0} is a vector of one zero byte, not an empty one; the file information below
// depends on this for its separators.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> EscData = Bytes("18 10 90 11 91 13 93 40 0d 7f ff");
// Name, NUL, then space-separated fields, NUL: 9 + 1 + 28 + 1 = 39 bytes, the length the decoder
// test expects for this subpacket. The lengths are decimal, while the time and the mode are octal.
const std::vector<uint8_t> HelloInfo =
    Join({Text("hello.txt"), {0}, Text("15 14544676445 100644 0 1 15"), {0}});
const std::vector<uint8_t> EscInfo = Join({Text("esc.bin"), {0}, Text("11 14544676445 100644 0 1 11"), {0}});

TEST(ZmodemCrc32, CheckValueAndResidue) {
    const std::vector<uint8_t> digits = Text("123456789");
    EXPECT_EQ(Crc32Of(digits.data(), digits.size()), 0xcbf43926u);
    // Over data and its CRC (low byte first) the register ends at the fixed residue.
    uint32_t crc = Crc32Start;
    // The register is carried on without the final complement, so the loop over the check bytes
    // below can continue from it.
    for (uint8_t b : digits) crc = Crc32Update(crc, b);
    // Taken before the next loop changes crc. The complement is the value that goes on the wire,
    // here cbf43926.
    const uint32_t sent = ~crc;
    // Feeds 26 39 f4 cb, the low byte first; in any other order the register would not end at the
    // residue.
    for (int i = 0; i < 4; ++i) crc = Crc32Update(crc, static_cast<uint8_t>(sent >> (8 * i)));
    // The residue does not depend on the data, so a receiver can run the check bytes through the
    // same update and compare with one constant, without knowing beforehand where the data ends.
    EXPECT_EQ(crc, 0xdebb20e3u);
}

// One header and its exact bytes on the wire. The form (hex, CRC-16 or CRC-32) travels inside the
// header itself, while control escaping is a setting of the Escaper.
struct HeaderCase {
    const char* what;
    Header header;
    bool escapeControls;
    std::string wire;
};

// A hex header is two pads, ZDLE, 'B', then fourteen lower-case digits: type, four data bytes,
// CRC-16. It ends in 0d 8a and an XON, which ZFIN and ZACK go without. Positions are sent low byte
// first, so 48128 (bc00) is 00 bc 00 00, whereas the capability flags sit in the last data byte:
// ZRINIT 23 reads 00 00 00 23. In binary headers the check bytes are escaped as well: 91 goes out
// as 18 d1.
TEST(ZmodemHeader, EncodesAsLrzszDoes) {
    const HeaderCase cases[] = {
        {"ZRQINIT (sz)", FlagsHeader(FrameType::ZRQINIT, 0), false,
         "2a 2a 18 42 30 30 30 30 30 30 30 30 30 30 30 30 30 30 0d 8a 11"},
        {"ZRINIT 23 (rz)", InitHeader(Caps::CANFDX | Caps::CANOVIO | Caps::CANFC32), false,
         "2a 2a 18 42 30 31 30 30 30 30 30 30 32 33 62 65 35 30 0d 8a 11"},
        {"ZRINIT 63 (rz -e)", InitHeader(Caps::CANFDX | Caps::CANOVIO | Caps::CANFC32 | Caps::ESCCTL), false,
         "2a 2a 18 42 30 31 30 30 30 30 30 30 36 33 66 36 39 34 0d 8a 11"},
        {"ZRPOS 0 (rz)", PositionHeader(FrameType::ZRPOS, 0), false,
         "2a 2a 18 42 30 39 30 30 30 30 30 30 30 30 61 38 37 63 0d 8a 11"},
        {"ZFIN, no XON", FlagsHeader(FrameType::ZFIN, 0), false,
         "2a 2a 18 42 30 38 30 30 30 30 30 30 30 30 30 32 32 64 0d 8a"},
        {"ZACK 1 to sz -e's ZSINIT, no XON", PositionHeader(FrameType::ZACK, 1), false,
         "2a 2a 18 42 30 33 30 31 30 30 30 30 30 30 39 38 36 36 0d 8a"},
        {"ZSINIT TESCCTL (sz -e)", FlagsHeader(FrameType::ZSINIT, TESCCTL), false,
         "2a 2a 18 42 30 32 30 30 30 30 30 30 34 30 30 63 34 37 0d 8a 11"},
        {"ZFILE CRC-32", FlagsHeader(FrameType::ZFILE, 0, 0, 0, 0, HeaderForm::Binary32), false,
         "2a 18 43 04 00 00 00 00 dd 51 a2 33"},
        {"ZFILE CRC-16 (sz -o)", FlagsHeader(FrameType::ZFILE, 0, 0, 0, 0, HeaderForm::Binary16), false,
         "2a 18 41 04 00 00 00 00 89 06"},
        {"ZDATA 0 CRC-32", PositionHeader(FrameType::ZDATA, 0, HeaderForm::Binary32), false,
         "2a 18 43 0a 00 00 00 00 bc ef 92 8c"},
        {"ZDATA 0 CRC-16", PositionHeader(FrameType::ZDATA, 0, HeaderForm::Binary16), false,
         "2a 18 41 0a 00 00 00 00 46 ae"},
        {"ZEOF 15, CRC byte 91 escaped", PositionHeader(FrameType::ZEOF, 15, HeaderForm::Binary32), false,
         "2a 18 43 0b 0f 00 00 00 5a d6 18 d1 e9"},
        {"ZEOF 11 CRC-16", PositionHeader(FrameType::ZEOF, 11, HeaderForm::Binary16), false,
         "2a 18 41 0b 0b 00 00 00 f2 e0"},
        {"ZDATA 48128 (sz after a ZRPOS)", PositionHeader(FrameType::ZDATA, 48128, HeaderForm::Binary32),
         false, "2a 18 43 0a 00 bc 00 00 c8 e8 d6 40"},
        {"ZFILE under ESCCTL", FlagsHeader(FrameType::ZFILE, 0, 0, 0, 0, HeaderForm::Binary32), true,
         "2a 18 43 18 44 18 40 18 40 18 40 18 40 dd 51 a2 33"},
        {"ZDATA under ESCCTL", PositionHeader(FrameType::ZDATA, 0, HeaderForm::Binary32), true,
         "2a 18 43 18 4a 18 40 18 40 18 40 18 40 bc ef 18 d2 18 cc"},
        {"ZEOF 11 under ESCCTL", PositionHeader(FrameType::ZEOF, 11, HeaderForm::Binary32), true,
         "2a 18 43 18 4b 18 4b 18 40 18 40 18 40 18 4d 41 f3 66"},
    };
    for (const HeaderCase& c : cases) {
        // A new Escaper for each case, so that nothing left from one row can change the escaping
        // of the next.
        Escaper escaper;
        escaper.Controls = c.escapeControls;
        EXPECT_EQ(EncodeHeader(c.header, escaper), Bytes(c.wire)) << c.what;
    }
}

// The data before escaping, how the subpacket ends, and the bytes expected on the wire.
struct SubpacketCase {
    const char* what;
    std::vector<uint8_t> data;
    SubpacketEnd end;
    // Four check bytes when true, two when false. It has to agree with the form of the header the
    // subpacket follows, since the subpacket itself does not say which check it carries.
    bool crc32;
    bool escapeControls;
    std::string wire;
};

// An escaped byte is ZDLE and the byte XOR 40: 18 becomes 18 58 and 90 becomes 18 d0. CR is
// escaped here because '@' precedes it, giving 40 18 4d. The end is ZDLE and a letter, then the
// check, and ZCRCW alone among these ends adds an XON. An empty attention string still carries its
// NUL, so its data is one byte and not none, unlike the empty ZCRCE subpacket.
TEST(ZmodemSubpacket, EncodesAsLrzszDoes) {
    const SubpacketCase cases[] = {
        {"hello.txt info, ZCRCW and XON", HelloInfo, SubpacketEnd::ZCRCW, true, false,
         "68 65 6c 6c 6f 2e 74 78 74 00 31 35 20 31 34 35 34 34 36 37 36 34 34 35 20 31 30 30 36 34 34 20 30 "
         "20 31 20 31 35 00 18 6b 0c 15 ae b0 11"},
        {"hello.txt data, ZCRCE", Text("Hello, ZMODEM!\n"), SubpacketEnd::ZCRCE, true, false,
         "48 65 6c 6c 6f 2c 20 5a 4d 4f 44 45 4d 21 0a 18 68 40 62 19 61"},
        {"every escaped byte, CRC-32", EscData, SubpacketEnd::ZCRCE, true, false,
         "18 58 18 50 18 d0 18 51 18 d1 18 53 18 d3 40 18 4d 7f ff 18 68 4d aa b0 ae"},
        {"every escaped byte, CRC-16 (sz -o)", EscData, SubpacketEnd::ZCRCE, false, false,
         "18 58 18 50 18 d0 18 51 18 d1 18 53 18 d3 40 18 4d 7f ff 18 68 eb 67"},
        {"esc.bin info under ESCCTL", EscInfo, SubpacketEnd::ZCRCW, true, true,
         "65 73 63 2e 62 69 6e 18 40 31 31 20 31 34 35 34 34 36 37 36 34 34 35 20 31 30 30 36 34 34 20 30 20 "
         "31 20 31 31 18 40 18 6b 2c 76 be 18 d5 11"},
        {"empty Attn of sz -e's ZSINIT, CRC-16",
         {0},
         SubpacketEnd::ZCRCW,
         false,
         true,
         "18 40 18 6b dd cd 11"},
        {"empty, ZCRCE (sz before a resend)", {}, SubpacketEnd::ZCRCE, true, false, "18 68 e7 06 6b 18 d1"},
        {"A, ZCRCW, CRC-32", Text("A"), SubpacketEnd::ZCRCW, true, false, "41 18 6b 6b d4 db 72 11"},
        {"A, ZCRCW, CRC-16", Text("A"), SubpacketEnd::ZCRCW, false, false, "41 18 6b e3 30 11"},
    };
    for (const SubpacketCase& c : cases) {
        Escaper escaper;
        escaper.Controls = c.escapeControls;
        EXPECT_EQ(EncodeSubpacket(c.data, c.end, c.crc32, escaper), Bytes(c.wire)) << c.what;
    }
}

// What the decoder reported, one line per event, for a table of streams.
std::string Events(const std::vector<uint8_t>& stream, Decoder& d) {
    // A good header gives its name, position and form, as in "ZDATA 0 C; ", with no letter for a
    // hex header. A subpacket gives its length and end letter, as in "data 15 h; ".
    std::string out;
    for (uint8_t b : stream) {
        switch (DecodeByte(d, b)) {
            case Event::None:
                break;
            case Event::Header:
                // The four data bytes are printed as a position for every type, so flags come out
                // as large numbers: ZRINIT 23 is 23000000 hex, which is 587202560. A damaged
                // header is printed with the values it arrived with, such as 256 for 00 01 00 00.
                out += (d.HeaderGood ? "" : "bad ") + FrameName(d.Got.Type) + " " +
                       std::to_string(PositionOf(d.Got)) +
                       (d.Got.Form == HeaderForm::Hex        ? ""
                        : d.Got.Form == HeaderForm::Binary16 ? " A"
                                                             : " C") +
                       "; ";
                break;
            case Event::Subpacket:
                // Starting from a std::string makes each + a concatenation, and the cast prints
                // the end as its letter instead of a number.
                out += std::string(d.DataGood ? "" : "bad ") + "data " + std::to_string(d.DataLength) + " " +
                       static_cast<char>(d.End) + "; ";
                break;
            case Event::Cancel:
                out += "cancel; ";
                break;
            case Event::OverAndOut:
                out += "OO; ";
                break;
        }
    }
    return out;
}

// For streams where the events are the whole result. Tests that also look at Data, Skipped or
// DataTooLong pass in a decoder of their own.
std::string Events(const std::vector<uint8_t>& stream) {
    Decoder d;
    return Events(stream, d);
}

struct StreamCase {
    const char* what;
    std::vector<uint8_t> stream;
    std::string events;
};

// The form of the last header decides how the subpackets after it are checked: CRC-32 after 'C',
// CRC-16 after 'A' and after a hex header such as ZSINIT. Bytes that belong to no frame, like the
// leading "rz" and CR, give no event.
TEST(ZmodemDecoder, ReadsWhatLrzszSends) {
    // After a bad header or subpacket the decoder looks for the next header, so in the damaged
    // ZDATA case the intact "Hello, ZMODEM!" that follows is not reported. CAN and ZDLE are the
    // same byte, 18: the fifth in a row is a cancel, while four and another byte are nothing.
    // Inside a hex header the run first breaks the header off, hence two events, "bad ZRPOS 0;
    // cancel; ".
    const StreamCase cases[] = {
        {"sz hello.txt",
         Bytes("72 7a 0d 2a 2a 18 42 30 30 30 30 30 30 30 30 30 30 30 30 30 30 0d 8a 11 "
               "2a 18 43 04 00 00 00 00 dd 51 a2 33 68 65 6c 6c 6f 2e 74 78 74 00 31 35 20 31 34 35 34 34 36 "
               "37 "
               "36 34 34 35 20 31 30 30 36 34 34 20 30 20 31 20 31 35 00 18 6b 0c 15 ae b0 11 "
               "2a 18 43 0a 00 00 00 00 bc ef 92 8c 48 65 6c 6c 6f 2c 20 5a 4d 4f 44 45 4d 21 0a 18 68 40 62 "
               "19 61 "
               "2a 18 43 0b 0f 00 00 00 5a d6 18 d1 e9 "
               "2a 2a 18 42 30 38 30 30 30 30 30 30 30 30 30 32 32 64 0d 8a 4f 4f"),
         "ZRQINIT 0; ZFILE 0 C; data 39 k; ZDATA 0 C; data 15 h; ZEOF 15 C; ZFIN 0; OO; "},
        {"rz's side",
         Bytes("2a 2a 18 42 30 31 30 30 30 30 30 30 32 33 62 65 35 30 0d 8a 11 "
               "2a 2a 18 42 30 39 30 30 30 30 30 30 30 30 61 38 37 63 0d 8a 11 "
               "2a 2a 18 42 30 38 30 30 30 30 30 30 30 30 30 32 32 64 0d 8a"),
         "ZRINIT 587202560; ZRPOS 0; ZFIN 0; "},
        {"sz -e esc.bin: hex ZSINIT with a CRC-16 subpacket, then everything escaped",
         Bytes("2a 2a 18 42 30 32 30 30 30 30 30 30 34 30 30 63 34 37 0d 8a 11 18 40 18 6b dd cd 11 "
               "2a 18 43 18 4a 18 40 18 40 18 40 18 40 bc ef 18 d2 18 cc 18 58 18 50 18 d0 18 51 18 d1 18 53 "
               "18 "
               "d3 40 18 4d 7f ff 18 68 4d aa b0 ae 2a 18 43 18 4b 18 4b 18 40 18 40 18 40 18 4d 41 f3 66"),
         "ZSINIT 1073741824; data 1 k; ZDATA 0 C; data 11 h; ZEOF 11 C; "},
        {"sz -o esc.bin",
         Bytes("2a 18 41 0a 00 00 00 00 46 ae 18 58 18 50 18 d0 18 51 18 d1 18 53 18 d3 40 18 4d 7f ff 18 68 "
               "eb "
               "67 2a 18 41 0b 0b 00 00 00 f2 e0"),
         "ZDATA 0 A; data 11 h; ZEOF 11 A; "},
        {"a hex header in upper case, without XON, without its line end, after many pads",
         Join({Text("*****"), Bytes("18"), Text("B0800000000022D"), Text("**"), Bytes("18"),
               Text("B0800000000022d")}),
         "ZFIN 0; ZFIN 0; "},
        {"a hex header with a damaged check, then a good one",
         Join({Text("**"), Bytes("18"), Text("B0900000000a87d\r\x8a"), Text("**"), Bytes("18"),
               Text("B0900000000a87c\r\x8a")}),
         "bad ZRPOS 0; ZRPOS 0; "},
        {"a hex header that breaks off at a pad starts the next",
         Join({Text("**"), Bytes("18"), Text("B09000"), Text("**"), Bytes("18"),
               Text("B0900000000a87c\r\x8a")}),
         "bad ZRPOS 0; ZRPOS 0; "},
        {"a binary header with a damaged byte: no data read after it",
         Bytes("2a 18 43 0a 00 01 00 00 bc ef 92 8c 41 42 18 68 40 62 19 61 2a 18 43 0b 0f 00 00 00 5a d6 18 "
               "d1 e9"),
         "bad ZDATA 256 C; ZEOF 15 C; "},
        {"a subpacket with a damaged byte: the frame's next subpacket is passed over",
         Join({Bytes("2a 18 43 0a 00 00 00 00 bc ef 92 8c"), Text("Hellp, ZMODEM!\n"),
               Bytes("18 69 40 62 19 61"), Text("Hello, ZMODEM!\n"), Bytes("18 68 40 62 19 61")}),
         "ZDATA 0 C; bad data 15 i; "},
        {"an escape that is none ends the subpacket",
         Bytes("2a 18 43 0a 00 00 00 00 bc ef 92 8c 41 18 20 42 18 68 00 00 00 00"),
         "ZDATA 0 C; bad data 1 h; "},
        {"five CANs cancel between frames", Bytes("18 18 18 18 18"), "cancel; "},
        {"four are noise", Join({Bytes("18 18 18 18 41"), Text("OO")}), "OO; "},
        {"five CANs cancel inside a subpacket",
         Bytes("2a 18 43 0a 00 00 00 00 bc ef 92 8c 41 42 18 18 18 18 18 2a"), "ZDATA 0 C; cancel; "},
        {"five CANs cancel inside a hex header", Bytes("2a 2a 18 42 30 39 18 18 18 18 18"),
         "bad ZRPOS 0; cancel; "},
    };
    for (const StreamCase& c : cases) EXPECT_EQ(Events(c.stream), c.events) << c.what;
}

// 18 41 gives 01 and 18 c1 gives 81 by XOR 40, but 18 6c and 18 6d stand for 7f and ff. The four
// bare flow-control bytes between 41 and 42 leave no trace, so fourteen bytes on the wire become
// six.
TEST(ZmodemDecoder, UnescapesAsRzDoes) {
    // The body rz wrote as 01 7f ff 81 41 42: the general rule, ZRUB0 and ZRUB1, and bare
    // XON and XOFF of both parities dropped.
    std::vector<uint8_t> body = Bytes("18 41 18 6c 18 6d 18 c1 41 11 13 91 93 42");
    const std::vector<uint8_t> data = Bytes("01 7f ff 81 41 42");
    Escaper escaper;
    // The check covers the data as decoded, not as escaped, so the encoder's check for the plain
    // six bytes also fits the differently escaped body above.
    std::vector<uint8_t> end = EncodeSubpacket(data, SubpacketEnd::ZCRCW, true, escaper);
    // Eight is the six data bytes, none of which this Escaper escapes, plus ZDLE and 'k'. The
    // check and the XON remain, and the ZDLE and 'k' are put back in the join below. Data with a
    // byte that needs escaping would make this count wrong.
    end.erase(end.begin(), end.begin() + 8);  // the trailer: ZDLE 'k' and the CRC
    Decoder d;
    std::string events = Events(Join({EncodeHeader(PositionHeader(FrameType::ZDATA, 0, HeaderForm::Binary32)),
                                      body, Bytes("18 6b"), end}),
                                d);
    EXPECT_EQ(events, "ZDATA 0 C; data 6 k; ");
    // Only the first DataLength bytes of Data belong to the subpacket just reported.
    EXPECT_EQ(std::vector<uint8_t>(d.Data.begin(), d.Data.begin() + static_cast<long>(d.DataLength)), data);
}

// Skipped lets a caller see how much of the input was noise, although the event list shows only
// the header that followed it.
TEST(ZmodemDecoder, CountsWhatStartsNoFrame) {
    Decoder d;
    EXPECT_EQ(Events(Join({Text("rz\r"), Text("*x*"), Bytes("18 20"), EncodeHeader(InitHeader(0x23))}), d),
              "ZRINIT 587202560; ");
    // "rz\r", "*x", "*" ZDLE ' ' (the ZDLE itself may begin a cancel and is not counted).
    EXPECT_EQ(d.Skipped, 3u + 2u + 2u);
}

TEST(ZmodemDecoder, SubpacketsUpToTheMostAndNoFurther) {
    // The lengths are 1024, 8192 and 8193, so both sides of the limit are tried. The braced list
    // needs one common type, hence size_t{1024}.
    for (size_t length : {size_t{1024}, MostSubpacketData, MostSubpacketData + 1}) {
        std::vector<uint8_t> data(length);
        // Seeding with the length gives each size the same bytes on every run.
        std::mt19937 rng(static_cast<unsigned>(length));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        Escaper escaper;
        Decoder d;
        std::string events =
            Events(Join({EncodeHeader(PositionHeader(FrameType::ZDATA, 0, HeaderForm::Binary32)),
                         EncodeSubpacket(data, SubpacketEnd::ZCRCE, true, escaper)}),
                   d);
        if (length <= MostSubpacketData) {
            EXPECT_EQ(events, "ZDATA 0 C; data " + std::to_string(length) + " h; ");
            EXPECT_TRUE(std::equal(data.begin(), data.end(), d.Data.begin()));
        } else {
            // The length stays at the limit and does not reach 8193. Only the first 27 characters
            // are compared, exactly these two events, which leaves open what the decoder makes of
            // the bytes after the overflow.
            EXPECT_EQ(events.substr(0, 27), "ZDATA 0 C; bad data 8192 h;");
            // Tells an oversized subpacket from one whose check failed, since both are reported as
            // bad data.
            EXPECT_TRUE(d.DataTooLong);
        }
    }
}

// Whatever one side encodes the other decodes, with and without ESCCTL, in both checks:
// every byte value, runs of ZDLE, '@' CR.
TEST(ZmodemDecoder, ReadsBackWhatIsEncoded) {
    std::mt19937 rng(29);
    for (int round = 0; round < 40; ++round) {
        // From 0 to 1499 bytes, so a round may also draw an empty subpacket.
        std::vector<uint8_t> data(rng() % 1500);
        // About a quarter of the bytes are ZDLE, a quarter '@' and the rest arbitrary, which makes
        // the escaped sequences far more frequent than in even random data.
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x18 : rng() % 3 == 0 ? '@' : rng());
        // Round 0 swaps its random data for the 256 values 00 to ff in order. The comma keeps both
        // calls under the if.
        if (round == 0) data.assign(256, 0), std::iota(data.begin(), data.end(), uint8_t{0});
        Escaper escaper;
        // Together with the next line this runs through all four combinations: rounds 0 to 3 are
        // CRC-32 plain, CRC-32 escaped, CRC-16 plain and CRC-16 escaped, and forty rounds give ten
        // of each.
        escaper.Controls = round % 2 == 1;
        const bool crc32 = round % 4 < 2;
        const HeaderForm form = crc32 ? HeaderForm::Binary32 : HeaderForm::Binary16;
        // Any 32-bit value, so the header's position bytes need escaping in some rounds too.
        const uint32_t position = static_cast<uint32_t>(rng());
        // ZCRCG keeps the frame open, so the second subpacket follows without a new header, and
        // ZCRCW closes it. A braced list is evaluated left to right, so the shared Escaper meets
        // the three parts in the order they are sent.
        std::vector<uint8_t> stream =
            Join({EncodeHeader(PositionHeader(FrameType::ZDATA, position, form), escaper),
                  EncodeSubpacket(data, SubpacketEnd::ZCRCG, crc32, escaper),
                  EncodeSubpacket(data, SubpacketEnd::ZCRCW, crc32, escaper)});
        if (escaper.Controls) {
            // The mask picks out 00 to 1f and 80 to 9f, the control characters with and without
            // the high bit. Of these only ZDLE itself and the XON after ZCRCW may appear bare.
            for (uint8_t b : stream)
                EXPECT_FALSE((b & 0x60) == 0 && b != ZDLE && b != 0x11) << "round " << round;
        }
        Decoder d;
        int subpackets = 0;
        // Bytes are decoded here and not through Events because the second subpacket overwrites
        // Data, so each one has to be compared when it is reported.
        for (uint8_t b : stream) {
            const Event e = DecodeByte(d, b);
            if (e == Event::Header) {
                EXPECT_TRUE(d.HeaderGood);
                EXPECT_EQ(PositionOf(d.Got), position);
            }
            if (e == Event::Subpacket) {
                ++subpackets;
                EXPECT_TRUE(d.DataGood) << "round " << round;
                EXPECT_TRUE(std::equal(data.begin(), data.end(), d.Data.begin()));
                EXPECT_EQ(d.DataLength, data.size());
            }
        }
        // Without this count a decoder that reported nothing would pass, since the checks above
        // run only on an event.
        EXPECT_EQ(subpackets, 2) << "round " << round;
        // Binary frames back to back leave nothing over; the closing XON is not counted as noise
        // either.
        EXPECT_EQ(d.Skipped, 0u);
    }
}

TEST(ZmodemFileInfo, ReadsWhatSzSends) {
    FileInfo info;
    // An assertion that stops the test, because the fields mean nothing if the parse failed.
    ASSERT_EQ(ParseFileInfo(HelloInfo.data(), HelloInfo.size(), info), InfoResult::Ok);
    EXPECT_EQ(info.Name, "hello.txt");
    EXPECT_EQ(info.Length, 15);
    EXPECT_EQ(info.Modified, 1704164645);
    EXPECT_EQ(info.FileMode, 0100644);
    EXPECT_EQ(info.FilesLeft, 1);
    EXPECT_EQ(info.BytesLeft, 15);
    // Building from the parsed fields must give back the same 39 bytes, with the octal fields and
    // the final NUL.
    EXPECT_EQ(BuildFileInfo(info), HelloInfo);
}

// The length and time are compared only where the result is Ok; in the other rows they are filled
// with -1.
struct InfoCase {
    const char* what;
    std::vector<uint8_t> data;
    InfoResult result;
    // 64 bits wide, since the longest length accepted, 2147483648, is one more than a signed
    // 32-bit integer holds. -1 means the field was absent.
    int64_t length;
    int64_t modified;
};

// A bad length refuses the file, but a bad time is only dropped: "12 9x 100644" is Ok with the
// time at -1. The time is read as octal, so 17 gives 15. A number too long for 64 bits has to come
// out as TooLarge and not wrap into a plausible length. Without a NUL a short name counts as no
// name, while an overlong one is still NameTooLong.
TEST(ZmodemFileInfo, FieldsMissingOrBad) {
    const std::string longName(MostNameBytes + 1, 'n');
    const InfoCase cases[] = {
        {"name only", Join({Text("a"), {0}}), InfoResult::Ok, -1, -1},
        {"name only, no second NUL", Join({Text("a"), {0}, Text("12")}), InfoResult::Ok, 12, -1},
        {"length and time", Join({Text("a"), {0}, Text("12 17"), {0}}), InfoResult::Ok, 12, 15},
        {"a time that is no number is left out", Join({Text("a"), {0}, Text("12 9x 100644"), {0}}),
         InfoResult::Ok, 12, -1},
        {"the longest length", Join({Text("a"), {0}, Text("2147483648 1"), {0}}), InfoResult::Ok, 2147483648,
         1},
        {"a length too large", Join({Text("a"), {0}, Text("2147483649 1"), {0}}), InfoResult::TooLarge, -1,
         -1},
        {"a length of forty digits", Join({Text("a"), {0}, Text(std::string(40, '9')), {0}}),
         InfoResult::TooLarge, -1, -1},
        {"a length that is no number", Join({Text("a"), {0}, Text("12k 1"), {0}}), InfoResult::BadLength, -1,
         -1},
        {"a negative length", Join({Text("a"), {0}, Text("-1 1"), {0}}), InfoResult::BadLength, -1, -1},
        {"no name", Join({{0}, Text("12"), {0}}), InfoResult::NoName, -1, -1},
        {"no NUL at all", Text("abc"), InfoResult::NoName, -1, -1},
        {"a name of 1025 bytes", Join({Text(longName), {0}, Text("1"), {0}}), InfoResult::NameTooLong, -1,
         -1},
        {"a name of 1025 bytes, no NUL", Text(longName), InfoResult::NameTooLong, -1, -1},
    };
    for (const InfoCase& c : cases) {
        // New for each case, so a field the data leaves out shows its default and not the value of
        // the row before.
        FileInfo info;
        EXPECT_EQ(ParseFileInfo(c.data.data(), c.data.size(), info), c.result) << c.what;
        if (c.result != InfoResult::Ok) continue;
        EXPECT_EQ(info.Length, c.length) << c.what;
        EXPECT_EQ(info.Modified, c.modified) << c.what;
    }
    // Checks that this result has some message text, without fixing its wording.
    EXPECT_FALSE(InfoProblem(InfoResult::NameTooLong).empty());
}

}  // namespace
