// Code page 437, the attribute map, the frame renderer and the plain-row printer.
#include "platform/host/render.h"

#include <cstring>

#include "platform/timing.h"

namespace platform::host {
namespace {

// Unicode for every code page 437 character, the glyphs of the control range included
// (0x00 is a blank, as a PC shows it; 0xFF is the no-break space).
constexpr uint16_t Cp437Unicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640,
    0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193,
    0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0040,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x005B, 0x005C, 0x005D, 0x005E, 0x005F, 0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC,
    0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4,
    0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF,
    0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C,
    0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584,
    0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398,
    0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7,
    0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct GlyphTable {
    char bytes[256][4] = {};
    uint8_t length[256] = {};

    GlyphTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t cp = Cp437Unicode[i];
            char* b = bytes[i];
            if (cp < 0x80) {
                b[0] = static_cast<char>(cp);
                length[i] = 1;
            } else if (cp < 0x800) {
                b[0] = static_cast<char>(0xC0 | (cp >> 6));
                b[1] = static_cast<char>(0x80 | (cp & 0x3F));
                length[i] = 2;
            } else {
                b[0] = static_cast<char>(0xE0 | (cp >> 12));
                b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                b[2] = static_cast<char>(0x80 | (cp & 0x3F));
                length[i] = 3;
            }
        }
    }
};

const GlyphTable& Glyphs() {
    static const GlyphTable table;
    return table;
}

namespace Cp437 {
inline constexpr uint8_t Cr = 0x0D;
inline constexpr uint8_t Lf = 0x0A;
inline constexpr uint8_t Bel = 0x07;
inline constexpr uint8_t FrameFirst = 0xB3;  // the single and double line pieces
inline constexpr uint8_t FrameLast = 0xDA;
}  // namespace Cp437

bool IsBlank(uint8_t ch) { return ch == ' ' || ch == 0x00 || ch == 0xFF; }
bool IsFrame(uint8_t ch) { return ch >= Cp437::FrameFirst && ch <= Cp437::FrameLast; }
bool IsDigit(uint8_t ch) { return ch >= '0' && ch <= '9'; }
bool IsNumberPart(uint8_t ch) { return IsDigit(ch) || IsBlank(ch) || ch == '.' || ch == ',' || ch == ':'; }

// PC colour number (bit 0 blue, bit 1 green, bit 2 red) to the ANSI one (bit 0 red).
constexpr int AnsiColour(int pc) { return (pc & 2) | ((pc & 1) << 2) | ((pc & 4) >> 2); }

// On a monochrome adapter an attribute with neither foreground nor background shows
// nothing at all.
bool MonoHidden(uint8_t attr) { return (attr & 0x07) == 0 && (attr & 0x70) == 0; }

void AppendNumber(std::string& out, int value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) out += digits[--n];
}

void MoveTo(std::string& out, int col, int row) {
    out += "\x1b[";
    AppendNumber(out, row + 1);
    if (col > 0) {
        out += ';';
        AppendNumber(out, col + 1);
    }
    out += 'H';
}

}  // namespace

Frame Frame::From(const uint8_t* page) {
    Frame frame;
    std::memcpy(frame.cells.data(), page, frame.cells.size());
    return frame;
}

bool Frame::RowEquals(const Frame& other, int row) const {
    const size_t at = static_cast<size_t>(row) * FrameSize::Cols * 2;
    return std::memcmp(cells.data() + at, other.cells.data() + at, FrameSize::Cols * 2) == 0;
}

std::string_view Cp437Glyph(uint8_t ch) {
    const GlyphTable& g = Glyphs();
    return {g.bytes[ch], g.length[ch]};
}

std::string Cp437Text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<uint8_t>(text[i]);
        if (ch == Cp437::Lf) {
            out += '\n';
        } else if (ch == Cp437::Cr) {
            // The CR of a CR LF pair goes with its LF; a lone CR would make the next text
            // overwrite this line in a log, so it is dropped.
        } else if (ch == Cp437::Bel) {
        } else {
            out += Cp437Glyph(ch);
        }
    }
    return out;
}

std::string SgrFor(uint8_t attr, bool mono) {
    std::string sgr = "0";
    const int fg = attr & 0x07;
    const int bg = (attr >> 4) & 0x07;
    const bool bright = (attr & 0x08) != 0;
    const bool blink = (attr & 0x80) != 0;
    if (mono) {
        // The monochrome adapter knows normal, intense, underline and reverse video.
        if (MonoHidden(attr)) return sgr;
        if (bright) sgr += ";1";
        if (bg == 7 && fg == 0) {
            sgr += ";7";
        } else if (fg == 1 && bg == 0) {
            sgr += ";4";
        }
    } else {
        sgr += bright ? ";9" : ";3";
        sgr += static_cast<char>('0' + AnsiColour(fg));
        sgr += ";4";
        sgr += static_cast<char>('0' + AnsiColour(bg));
    }
    if (blink) sgr += ";5";
    return sgr;
}

std::string RenderFrame(const Frame* last, const Frame& next, bool mono) {
    // A jump costs a CUP of up to eight bytes; rewriting up to this many unchanged cells
    // of the same row is cheaper.
    constexpr int RewriteGap = 3;
    std::string out;
    int curRow = -1;  // where the terminal's cursor is; -1: not known
    int curCol = -1;
    int curAttr = -1;  // the attribute the terminal writes with; -1: not known
    if (last == nullptr) {
        out += "\x1b[H\x1b[0m\x1b[2J";
        out.reserve(FrameSize::Cols * FrameSize::Rows * 2);
        curRow = 0;
        curCol = 0;
    }

    auto emit = [&](int col, int row) {
        const uint8_t attr = next.Attr(col, row);
        if (attr != curAttr) {
            out += "\x1b[";
            out += SgrFor(attr, mono);
            out += 'm';
            curAttr = attr;
        }
        const uint8_t ch = next.Char(col, row);
        out += (mono && MonoHidden(attr)) ? std::string_view(" ") : Cp437Glyph(ch);
        ++curCol;
        if (curCol == FrameSize::Cols) {
            // After the last column terminals differ (pending wrap); move explicitly.
            curRow = -1;
            curCol = -1;
        }
    };

    for (int row = 0; row < FrameSize::Rows; ++row) {
        if (last != nullptr && last->RowEquals(next, row)) continue;
        for (int col = 0; col < FrameSize::Cols; ++col) {
            if (last != nullptr && last->Char(col, row) == next.Char(col, row) &&
                last->Attr(col, row) == next.Attr(col, row)) {
                continue;
            }
            if (curRow == row && curCol >= 0 && curCol <= col && col - curCol <= RewriteGap) {
                while (curCol < col) emit(curCol, row);
            } else {
                MoveTo(out, col, row);
                curRow = row;
                curCol = col;
            }
            emit(col, row);
        }
    }
    return out;
}

std::string PlainRowText(const Frame& frame, int row) {
    int first = 0;
    int end = FrameSize::Cols;
    auto empty = [&](int col) {
        const uint8_t ch = frame.Char(col, row);
        return IsBlank(ch) || IsFrame(ch);
    };
    while (first < end && empty(first)) ++first;
    while (end > first && empty(end - 1)) --end;
    std::string text;
    for (int col = first; col < end; ++col) {
        const uint8_t ch = frame.Char(col, row);
        text += (IsBlank(ch) || IsFrame(ch)) ? std::string_view(" ") : Cp437Glyph(ch);
    }
    return text;
}

bool CounterChange(const Frame& before, const Frame& after, int row) {
    bool changed = false;
    for (int col = 0; col < FrameSize::Cols; ++col) {
        const uint8_t a = before.Char(col, row);
        const uint8_t b = after.Char(col, row);
        if (a == b) continue;
        if (!(IsDigit(a) || IsDigit(b)) || !IsNumberPart(a) || !IsNumberPart(b)) return false;
        changed = true;
    }
    return changed;
}

void PlainRows::Start(const Frame& before) {
    printed_ = before;
    seen_ = before;
    printedAtUs_.fill(0);
    everPrinted_.fill(false);
    pending_.fill(false);
}

void PlainRows::Take(int row, std::vector<std::string>& out, uint64_t nowUs) {
    std::string text = PlainRowText(seen_, row);
    if (!text.empty()) out.push_back(std::move(text));
    const size_t at = static_cast<size_t>(row) * FrameSize::Cols * 2;
    std::memcpy(printed_.cells.data() + at, seen_.cells.data() + at, FrameSize::Cols * 2);
    printedAtUs_[row] = nowUs;
    everPrinted_[row] = true;
    pending_[row] = false;
}

std::vector<std::string> PlainRows::Update(const Frame& now, uint64_t nowUs) {
    std::vector<std::string> out;
    // Update runs at every pause of the program, and mostly little has changed: a row as
    // it was at the last Update stands as decided then, unless it is a counter held back
    // whose interval is now over. Only the rows that changed are looked at again.
    std::array<bool, FrameSize::Rows> changed{};
    for (int row = 0; row < FrameSize::Rows; ++row) changed[row] = !now.RowEquals(seen_, row);
    seen_ = now;
    lastUpdateUs_ = nowUs;
    for (int row = 0; row < FrameSize::Rows; ++row) {
        const bool due = nowUs - printedAtUs_[row] >= Timing::CounterIntervalUs;
        if (!changed[row]) {
            if (pending_[row] && due) Take(row, out, nowUs);
            continue;
        }
        if (printed_.RowEquals(now, row) || PlainRowText(printed_, row) == PlainRowText(now, row)) {
            pending_[row] = false;  // unchanged, or changed back before it was printed
            continue;
        }
        const bool counter = everPrinted_[row] && CounterChange(printed_, now, row);
        if (counter && !due) {
            pending_[row] = true;
            continue;
        }
        Take(row, out, nowUs);
    }
    return out;
}

std::vector<std::string> PlainRows::Flush() {
    std::vector<std::string> out;
    for (int row = 0; row < FrameSize::Rows; ++row) {
        if (pending_[row]) Take(row, out, lastUpdateUs_);
    }
    return out;
}

}  // namespace platform::host
