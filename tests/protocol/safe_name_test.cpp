// The name rule for names from a sender's header, fed the names a hostile or careless
// sender writes.
#include <gtest/gtest.h>

#include <string>

#include "protocol/safe_name.h"

namespace {

struct NameCase {
    const char* what;
    std::string offered;
    std::string safe;  // empty: refused
};

TEST(SafeName, HostileNames) {
    const std::string utf8 = "caf\xC3\xA9.txt";
    // Only what follows the last slash, backslash or drive colon counts, and its leading dots go,
    // so "../../.bashrc" gives "bashrc" and "dir/" leaves nothing. A well-formed character that is
    // refused becomes one underscore however many bytes it has (E2 80 AE), while malformed bytes
    // get one each (FF FE gives two). Literals such as "x\x9B" "31m" are split because a hex
    // escape would swallow the digits after it.
    const NameCase cases[] = {
        {"plain", "DATA.BIN", "DATA.BIN"},
        {"climbs out", "../x", "x"},
        {"absolute", "/etc/passwd", "passwd"},
        {"a path", "a/b/c", "c"},
        {"a DOS path with a drive", "C:\\DOS\\A.COM", "A.COM"},
        {"a drive alone", "c:boot.ini", "boot.ini"},
        {"dot", ".", ""},
        {"dot dot", "..", ""},
        {"empty", "", ""},
        {"a folder", "dir/", ""},
        {"only dots", "...", ""},
        {"hidden", ".hidden", "hidden"},
        {"climbs out to a hidden name", "../../.bashrc", "bashrc"},
        {"clear screen and bell", "a\x1B[2J\a.txt", "a_[2J_.txt"},
        {"newline", "two\nlines", "two_lines"},
        {"DEL", "x\x7F", "x_"},
        {"one-byte CSI",
         "x\x9B"
         "31m",
         "x_31m"},
        {"C1 CSI in UTF-8",
         "x\xC2\x9B"
         "31m",
         "x_31m"},
        {"a right-to-left override", "evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
        {"invalid UTF-8", "bad\xFF\xFE.bin", "bad__.bin"},
        {"a lead byte cut short", "end\xC3", "end_"},
        {"an overlong slash",
         "x\xC0\xAF"
         "y",
         "x__y"},
        {"UTF-8 kept", utf8, utf8},
        {"300 bytes cut to 255", std::string(300, 'n'), std::string(255, 'n')},
    };
    for (const NameCase& c : cases) {
        // The expectation below doesn't stop the loop, so this label tells which row failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SafeName(c.offered), c.safe);
    }
}

TEST(SafeName, CutsOnACharacterBoundary) {
    // 127 two-byte letters and one more: 256 bytes, cut to 254, never inside a letter.
    std::string name;
    for (int i = 0; i < 128; ++i) name += "\xC3\xA9";
    const std::string safe = SafeName(name);
    EXPECT_EQ(safe.size(), 254u);
    EXPECT_EQ(safe, name.substr(0, 254));
    // Four bytes would end between C3 and A9, so the whole letter goes and three remain.
    EXPECT_EQ(SafeName("abc\xC3\xA9", 4), "abc");
}

TEST(SafeName, NumberedCopiesStayWithinTheLimit) {
    EXPECT_EQ(NumberedName("a.txt", 1), "a.txt.1");
    EXPECT_EQ(NumberedName("a.txt", 12), "a.txt.12");
    const std::string full(255, 'n');
    // The name gives way to the suffix: 253 + 2 = 255, so the number is never cut off.
    EXPECT_EQ(NumberedName(full, 3), std::string(253, 'n') + ".3");
    // ".1" leaves three of the five bytes; the second letter would be split, so it is dropped and
    // the result has four.
    EXPECT_EQ(NumberedName("\xC3\xA9\xC3\xA9", 1, 5), "\xC3\xA9.1");
}

TEST(SafeName, PrintableShowsOnlyPlainAscii) {
    EXPECT_EQ(PrintableName("DATA.BIN"), "DATA.BIN");
    // One question mark stands for the whole two-byte letter, but stray bytes, as in the last
    // case, get one each.
    EXPECT_EQ(PrintableName("caf\xC3\xA9"), "caf?");
    EXPECT_EQ(PrintableName("a\x1B[2J\a"), "a?[2J?");
    EXPECT_EQ(PrintableName("\x9B\xFF"), "??");
}

}  // namespace
