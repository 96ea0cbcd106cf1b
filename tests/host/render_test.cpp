// The renderer, code page 437, the attribute map and the plain-row printer: pure functions
// of frames, checked without a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/render.h"

using platform::host::CounterChange;
using platform::host::Cp437Glyph;
using platform::host::Cp437Text;
using platform::host::Frame;
using platform::host::PlainRows;
using platform::host::PlainRowText;
using platform::host::RenderFrame;
using platform::host::SgrFor;

namespace {

Frame Blank(uint8_t attr = 0x07) {
    Frame f;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) f.Set(c, r, ' ', attr);
    return f;
}

void Put(Frame& f, int col, int row, const std::string& text, uint8_t attr = 0x07) {
    for (size_t i = 0; i < text.size(); ++i)
        f.Set(col + static_cast<int>(i), row, static_cast<uint8_t>(text[i]), attr);
}

// Plays RenderFrame's output onto an 80x25 grid of glyphs: CUP moves, SGR is skipped,
// ED 2 clears, every other character is a cell. Enough of a terminal to check that the
// bytes draw what the frame holds.
struct MiniTerminal {
    std::vector<std::string> cells = std::vector<std::string>(80 * 25, " ");
    int row = 0, col = 0;

    void Play(const std::string& out) {
        for (size_t i = 0; i < out.size();) {
            if (out[i] == '\x1b') {
                ASSERT_LT(i + 1, out.size());
                ASSERT_EQ(out[i + 1], '[') << "only CSI sequences are expected";
                size_t j = i + 2;
                while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7E)) ++j;
                ASSERT_LT(j, out.size());
                const std::string params = out.substr(i + 2, j - i - 2);
                const char final = out[j];
                if (final == 'H') {
                    int r = 1, c = 1;
                    if (!params.empty()) std::sscanf(params.c_str(), "%d;%d", &r, &c);
                    row = r - 1;
                    col = c - 1;
                } else if (final == 'J') {
                    cells.assign(80 * 25, " ");
                } else {
                    ASSERT_EQ(final, 'm') << "unexpected sequence " << params << final;
                }
                i = j + 1;
                continue;
            }
            size_t len = 1;
            const auto lead = static_cast<unsigned char>(out[i]);
            if (lead >= 0xE0)
                len = 3;
            else if (lead >= 0xC0)
                len = 2;
            ASSERT_GE(lead, 0x20u) << "a raw control byte reached the terminal";
            ASSERT_LT(col, 80);
            cells[row * 80 + col] = out.substr(i, len);
            ++col;
            i += len;
        }
    }
    std::string Glyphs(int r) const {
        std::string s;
        for (int c = 0; c < 80; ++c) s += cells[r * 80 + c];
        return s;
    }
};

std::string Expected(const Frame& f, int r) {
    std::string s;
    for (int c = 0; c < 80; ++c) s += std::string(Cp437Glyph(f.Char(c, r)));
    return s;
}

}  // namespace

TEST(Cp437, TableCoversFramesControlsAndHighHalf) {
    struct Case {
        uint8_t ch;
        const char* utf8;
    } cases[] = {
        {201, "\u2554"},  {205, "\u2550"},  {186, "\u2551"},  {188, "\u255D"},  {196, "\u2500"},
        {0x01, "\u263A"}, {0x1B, "\u2190"}, {0x0D, "\u266A"}, {0x7F, "\u2302"}, {0x00, " "},
        {'A', "A"},       {0x82, "\u00E9"}, {0xE1, "\u00DF"}, {0xFE, "\u25A0"}, {0xFF, "\u00A0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Cp437Glyph(c.ch), c.utf8) << "byte " << int(c.ch);
    for (int ch = 0; ch < 256; ++ch) {
        const std::string_view g = Cp437Glyph(static_cast<uint8_t>(ch));
        ASSERT_FALSE(g.empty());
        if (ch != 0 && ch != ' ' && ch != 0xFF) {
            EXPECT_GE(static_cast<unsigned char>(g[0]), 0x21u)
                << "byte " << ch << " shows as a control or blank";
        }
    }
}

TEST(Cp437, LineOutputEndsLinesAndNeverPassesControlBytes) {
    EXPECT_EQ(Cp437Text("Hello\r\nworld\r\n"), "Hello\nworld\n");
    EXPECT_EQ(Cp437Text("a\nb"), "a\nb");
    EXPECT_EQ(Cp437Text("ring\a"), "ring");
    // A file name carrying an escape sequence prints as glyphs.
    EXPECT_EQ(Cp437Text("x\x1b[2Jy"), "x\u2190[2Jy");
    EXPECT_EQ(Cp437Text("\xC9\xCD\xBB"), "\u2554\u2550\u2557");
}

TEST(AttributeMap, ColourSwapsRedAndBlueBrightIsBit3BlinkIsBit7) {
    struct Case {
        uint8_t attr;
        bool mono;
        const char* sgr;
    } cases[] = {
        {0x07, false, "0;37;40"},    // light grey on black
        {0x01, false, "0;34;40"},    // PC blue is ANSI 4
        {0x04, false, "0;31;40"},    // PC red is ANSI 1
        {0x06, false, "0;33;40"},    // brown shows as yellow
        {0x03, false, "0;36;40"},    // cyan
        {0x0E, false, "0;93;40"},    // yellow: bright brown
        {0x4E, false, "0;93;41"},    // the frame: yellow on red
        {0x30, false, "0;30;46"},    // black on cyan
        {0x1F, false, "0;97;44"},    // white on blue
        {0x08, false, "0;90;40"},    // dark grey
        {0x9F, false, "0;97;44;5"},  // blink
        {0x07, true, "0"},           // normal
        {0x0F, true, "0;1"},         // intense
        {0x01, true, "0;4"},         // underline
        {0x70, true, "0;7"},         // reverse
        {0xF0, true, "0;7;5"},       // reverse, blinking
        {0x4E, true, "0;1"},         // colours mean nothing on a monochrome adapter
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SgrFor(c.attr, c.mono), c.sgr)
            << "attribute 0x" << std::hex << int(c.attr) << (c.mono ? " mono" : "");
    }
}

TEST(RenderFrame, FullFrameDrawsThePage) {
    Frame f = Blank(0x17);
    Put(f, 17, 4, "\xC9\xCD\xCD Kestrel \xCD\xBB", 0x4E);
    Put(f, 0, 24, "last row, last cell ->");
    f.Set(79, 24, '#', 0x70);
    const std::string out = RenderFrame(nullptr, f, false);
    MiniTerminal t;
    t.Play(out);
    for (int r = 0; r < 25; ++r) ASSERT_EQ(t.Glyphs(r), Expected(f, r)) << "row " << r;
    EXPECT_NE(out.find("\x1b[0;93;41m\u2554"), std::string::npos)
        << "the frame's colour comes before its glyphs";
}

TEST(RenderFrame, OneChangedCellIsAShortUpdate) {
    Frame a = Blank(0x30);
    Put(a, 20, 10, "Received:    41", 0x30);
    Frame b = a;
    b.Set(34, 10, '2', 0x30);
    const std::string out = RenderFrame(&a, b, false);
    EXPECT_LT(out.size(), 40u) << out;
    EXPECT_NE(out.find("\x1b[11;35H"), std::string::npos);
    MiniTerminal t;
    t.Play(RenderFrame(nullptr, a, false));
    t.Play(out);
    EXPECT_EQ(t.Glyphs(10), Expected(b, 10));
    EXPECT_EQ(RenderFrame(&a, a, false), "");
}

TEST(RenderFrame, ScatteredChangesLandWhereTheyBelong) {
    Frame a = Blank();
    Frame b = a;
    Put(b, 0, 0, "A");
    Put(b, 2, 0, "B", 0x1F);  // a small gap is rewritten, a wide one jumped
    Put(b, 40, 0, "C");
    Put(b, 79, 3, "D");
    Put(b, 0, 4, "E");
    Put(b, 5, 24, "\x1b[31mZ");  // a control byte in video memory is only a glyph
    MiniTerminal t;
    t.Play(RenderFrame(nullptr, a, false));
    t.Play(RenderFrame(&a, b, false));
    for (int r = 0; r < 25; ++r) ASSERT_EQ(t.Glyphs(r), Expected(b, r)) << "row " << r;
}

TEST(RenderFrame, MonochromeHidesCellsWithoutForegroundOrBackground) {
    Frame f = Blank();
    Put(f, 0, 0, "secret", 0x00);
    MiniTerminal t;
    t.Play(RenderFrame(nullptr, f, true));
    EXPECT_EQ(t.Glyphs(0).substr(0, 6), "      ");
}

TEST(PlainRowText, DropsFrameCharactersAndTrims) {
    struct Case {
        std::string row;
        std::string text;
    } cases[] = {
        {"   \xBA Received:   12     \xBA   ", "Received:   12"},
        {"\xC9\xCD\xCD\xCD Kestrel Receive \xCD\xCD\xBB", "Kestrel Receive"},
        {"\xC8\xCD\xCD\xCD\xCD\xBC", ""},
        {"usage text   \xB3 inner \xB3", "usage text     inner"},
        {std::string("\0\0 caf\x82 \0", 8), "caf\u00E9"},
    };
    for (const Case& c : cases) {
        Frame f = Blank();
        Put(f, 0, 3, c.row);
        EXPECT_EQ(PlainRowText(f, 3), c.text) << c.row;
    }
}

TEST(PlainRowText, CounterChangeIsOnlyDigitsTicking) {
    struct Case {
        std::string before, after;
        bool counter;
    } cases[] = {
        {"Received:    9", "Received:   10", true},
        {"CPSAve - 1234.5", "CPSAve - 1240.0", true},
        {"Total time -   0:59", "Total time -   1:00", true},
        {"Sent -", "Sent -    1", true},
        {"Last Error - none", "Last Error - CRC  ", false},
        {"Errors -   1", "Errors -   1 Bad", false},
        {"same", "same", false},
    };
    for (const Case& c : cases) {
        Frame a = Blank(), b = Blank();
        Put(a, 10, 0, c.before);
        Put(b, 10, 0, c.after);
        EXPECT_EQ(CounterChange(a, b, 0), c.counter) << c.before << " -> " << c.after;
    }
}

TEST(PlainRows, MessagesAtOnceCountersOnceASecondPendingFlushed) {
    constexpr uint64_t Ms = 1000;
    Frame screen = Blank();
    Put(screen, 0, 0, "usage line that was there before");
    PlainRows rows;
    rows.Start(screen);

    // Each step: what the screen shows at a time, and the lines printed then.
    struct Step {
        uint64_t atMs;
        int row;
        std::string text;
        std::vector<std::string> printed;
    } steps[] = {
        {0, 5, "\xBA Received -    0 \xBA", {"Received -    0"}},
        {100, 5, "\xBA Received -    1 \xBA", {}},  // a counter waits for its second
        {400, 5, "\xBA Received -    7 \xBA", {}},
        {400, 6, "\xBA Last Error - CRC \xBA", {"Last Error - CRC"}},  // a message does not wait
        {1000, 5, "\xBA Received -   12 \xBA", {"Received -   12"}},
        {1100, 5, "\xBA Received -   13 \xBA", {}},
        {1200, 6, "\xBA                 \xBA", {}},  // a row emptied prints nothing
    };
    for (const Step& s : steps) {
        Put(screen, 0, s.row, s.text);
        EXPECT_EQ(rows.Update(screen, s.atMs * Ms), s.printed) << "at " << s.atMs << " ms";
    }
    // The screen goes back as before: what was held back comes out first.
    EXPECT_EQ(rows.Flush(), std::vector<std::string>{"Received -   13"});
    EXPECT_EQ(rows.Flush(), std::vector<std::string>{});
    // A counter ticking back to what was printed needs no line.
    Put(screen, 0, 5, "\xBA Received -   14 \xBA");
    EXPECT_EQ(rows.Update(screen, 1300 * Ms), std::vector<std::string>{});
    Put(screen, 0, 5, "\xBA Received -   13 \xBA");
    EXPECT_EQ(rows.Update(screen, 1350 * Ms), std::vector<std::string>{});
    EXPECT_EQ(rows.Flush(), std::vector<std::string>{});
}

// Most updates see the very screen of the last one; a counter held back still comes out
// once its second is over, without another change on the screen.
TEST(PlainRows, HeldCounterComesOutOnAnUnchangedScreen) {
    constexpr uint64_t Ms = 1000;
    Frame screen = Blank();
    PlainRows rows;
    rows.Start(screen);
    Put(screen, 0, 5, "\xBA Sent -    1 \xBA");
    EXPECT_EQ(rows.Update(screen, 0), std::vector<std::string>{"Sent -    1"});
    Put(screen, 0, 5, "\xBA Sent -    2 \xBA");
    EXPECT_EQ(rows.Update(screen, 100 * Ms), std::vector<std::string>{});
    EXPECT_EQ(rows.Update(screen, 900 * Ms), std::vector<std::string>{});
    EXPECT_EQ(rows.Update(screen, 1000 * Ms), std::vector<std::string>{"Sent -    2"});
    EXPECT_EQ(rows.Update(screen, 2500 * Ms), std::vector<std::string>{});
    EXPECT_EQ(rows.Flush(), std::vector<std::string>{});
}
