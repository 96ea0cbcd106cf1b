// The switch parameter's one reader, and the usage notes in README.md and kestrel(1)
// held against the table of switches.
#include "control/switches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Case {
    const char* text;
    bool plain, crcFirst, longPackets, batch;
    const char* unknown;
    const char* unslashed = "";
    const char* stray = "";
};

TEST(Switches, LettersAfterASlashAndBAnywhere) {
    const Case cases[] = {
        {"", false, false, false, false, ""},
        {"/B", true, false, false, false, ""},
        {"b", true, false, false, false, ""},
        {"nob", true, false, false, false, "", "", "no"},  // no slash: only the B counts
        {"ck", false, false, false, false, "", "ck"},      // named: it looks like /CK
        {"CQ", false, false, false, false, "", "C", "Q"},
        {"/c", false, true, false, false, ""},
        {"/YK", false, false, true, true, ""},
        {"/b/c", true, true, false, false, ""},
        {"/BCKY", true, true, true, true, ""},
        {"/X", false, false, false, false, "X"},
        {"/Cx1", false, true, false, false, "x1"},
        {"C/", false, false, false, false, "", "C"},  // the slash must lead
        {"--verbose", true, false, false, false, "", "", "--verose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Switches s;
        TakeSwitches(c.text, s);
        EXPECT_EQ(s.PlainLines, c.plain);
        EXPECT_EQ(s.CrcFirst, c.crcFirst);
        EXPECT_EQ(s.LongPackets, c.longPackets);
        EXPECT_EQ(s.Batch, c.batch);
        EXPECT_EQ(s.Unknown, c.unknown);
        EXPECT_EQ(s.Unslashed, c.unslashed);
        EXPECT_EQ(s.Stray, c.stray);
    }
}

// The environment's switches and the command line's add up; none clears another.
TEST(Switches, TwoParametersAddUp) {
    Switches s;
    TakeSwitches("/C", s);
    TakeSwitches("/K", s);
    TakeSwitches("", s);
    EXPECT_TRUE(s.CrcFirst);
    EXPECT_TRUE(s.LongPackets);
    EXPECT_FALSE(s.PlainLines);
}

std::string SourceText(const std::string& relative) {
    std::ifstream in(std::string(KESTREL_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each document describes every switch of the table, under its letter and for its
// direction, and no switch the table lacks.
TEST(Switches, UsageNotesMatchTheTable) {
    const std::string readme = SourceText("README.md");
    const std::string manual = SourceText("docs/man/kestrel.1");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manual.empty());
    std::set<char> letters;
    for (const SwitchRow& s : SwitchTable) {
        SCOPED_TRACE(std::string(1, s.Letter));
        letters.insert(s.Letter);
        std::string side(SideName(s.Side));
        EXPECT_NE(readme.find("- `/" + std::string(1, s.Letter) + "` (" + side), std::string::npos);
        side[0] = static_cast<char>(side[0] - 'a' + 'A');
        EXPECT_NE(manual.find(".TP\n.B /" + std::string(1, s.Letter) + "\n" + side), std::string::npos);
    }
    const std::pair<const std::string*, std::regex> documents[] = {
        {&readme, std::regex("\n- `/([A-Za-z])` \\(")},
        {&manual, std::regex("\n\\.TP\n\\.B /([A-Za-z])\n")},
    };
    for (const auto& [text, pattern] : documents) {
        for (std::sregex_iterator m(text->begin(), text->end(), pattern), end; m != end; ++m) {
            EXPECT_EQ(letters.count((*m)[1].str()[0]), 1u) << "documented but not a switch: /" << (*m)[1];
        }
    }
}

}  // namespace
