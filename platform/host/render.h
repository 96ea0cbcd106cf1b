// Turning the virtual PC's text page into what a Linux terminal or a log shows.
//
// Principles of operation. Video memory is the one truth of the screen; everything here
// is a pure function of 80x25 frames (character, attribute) so it can be tested without a
// terminal.
//   - RenderFrame: the ECMA-48 bytes (CUP, SGR, UTF-8 text) that turn the frame last shown
//     into the next one. Unchanged cells are skipped, runs are written in one go, and the
//     cursor moves only where a gap is cheaper to jump than to rewrite.
//   - Cp437Glyph: code page 437 to UTF-8, 256 entries. Control bytes (0x00-0x1F, 0x7F) are
//     their glyphs, so text from outside (a file name with an ESC in it) can never reach
//     the terminal as an escape sequence.
//   - SgrFor: the PC attribute as SGR parameters. Colour order: PC bit 0 is blue and bit 2
//     red, ANSI has them the other way round; bit 3 is the bright foreground, bit 7 blink.
//     A monochrome adapter (mode 7) has no colours: normal, bold, underline or reverse.
//   - PlainRows: for output that cannot be drawn on (a log, a pipe, TERM=dumb, /B): the rows
//     that changed, one plain line each, frame characters removed. A row whose change is a
//     counter ticking is printed at most once a second; other changes print at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::host {

namespace FrameSize {
inline constexpr int Cols = 80;
inline constexpr int Rows = 25;
inline constexpr int Bytes = Cols * Rows * 2;
}  // namespace FrameSize

// One text page as video memory holds it: for each cell the character, then the attribute.
struct Frame {
    std::array<uint8_t, FrameSize::Bytes> cells{};

    static Frame From(const uint8_t* page);
    uint8_t Char(int col, int row) const { return cells[(row * FrameSize::Cols + col) * 2]; }
    uint8_t Attr(int col, int row) const { return cells[(row * FrameSize::Cols + col) * 2 + 1]; }
    void Set(int col, int row, uint8_t ch, uint8_t attr) {
        cells[(row * FrameSize::Cols + col) * 2] = ch;
        cells[(row * FrameSize::Cols + col) * 2 + 1] = attr;
    }
    bool RowEquals(const Frame& other, int row) const;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// UTF-8 for one code page 437 character.
std::string_view Cp437Glyph(uint8_t ch);
// Line output as it goes to a terminal or a log: each byte as its glyph, except that a
// line end ("\r\n", or a lone "\n") becomes "\n" and a lone CR is dropped; BEL is the
// speaker's business and prints nothing.
std::string Cp437Text(std::string_view text);

// SGR parameters for a PC attribute, starting from a reset ("0;..."), without ESC [ and m.
std::string SgrFor(uint8_t attribute, bool mono);

// The bytes that turn last into next on a terminal showing last at its top-left corner.
// last null: draw the whole page (home, reset, clear, every cell). The output leaves the
// attributes in an unspecified state; the cursor is not moved back.
std::string RenderFrame(const Frame* last, const Frame& next, bool mono);

// A row as plain text: frame characters (box drawing) and blanks at both ends removed,
// code page 437 shown as UTF-8. Empty when nothing is left.
std::string PlainRowText(const Frame& frame, int row);

// Whether a row's change from before to after is only a number ticking: every cell that
// changed holds a digit on one side and a digit, a blank or a number's punctuation on the other.
bool CounterChange(const Frame& before, const Frame& after, int row);

// The plain-line presenter's memory: what was last printed for each row and which rows
// wait for their once-a-second slot.
class PlainRows {
public:
    // Drawing begins over this screen: its rows count as printed.
    void Start(const Frame& before);
    // The screen now: the lines to print now, top row first.
    std::vector<std::string> Update(const Frame& now, uint64_t nowUs);
    // The rows still held back, as they last looked; they count as printed afterwards.
    std::vector<std::string> Flush();

private:
    Frame printed_{};  // each row as it was last printed
    Frame seen_{};     // the screen at the last Update
    std::array<uint64_t, FrameSize::Rows> printedAtUs_{};
    std::array<bool, FrameSize::Rows> everPrinted_{};
    std::array<bool, FrameSize::Rows> pending_{};
    uint64_t lastUpdateUs_ = 0;

    void Take(int row, std::vector<std::string>& out, uint64_t nowUs);
};

}  // namespace platform::host
