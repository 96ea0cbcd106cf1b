// kestrel --explain on traces of real transfers over the virtual cable, clean and with
// faults the cable made, and on files that are no trace.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct Explained {
    int exitCode = -1;
    std::string out;
    std::string err;
};

Explained Explain(const TempDir& dir, const std::string& trace) {
    SpawnOptions o;
    o.Argv = {KESTREL_BINARY, "--explain", trace};
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / "explain.out";
    o.StderrPath = dir / "explain.err";
    Process p(o);
    Explained e;
    e.exitCode = p.WaitOrKill(60s);
    e.out = ReadText(dir / "explain.out");
    e.err = ReadText(dir / "explain.err");
    return e;
}

// A file that is not a trace, one cut short, an empty one and a missing one: a message
// that names the file and the fault, exit code 1.
TEST(Explain, WhatIsNoTraceIsAMessageAndExitCodeOne) {
    TempDir dir;
    WriteFile(dir / "empty", std::vector<uint8_t>{});
    const std::string text = "just some words\n";
    WriteFile(dir / "words", std::vector<uint8_t>(text.begin(), text.end()));
    const std::string cut = "0.000000 start kestrel S1 f\n1.000000 COM1->line 4: 16 01";
    WriteFile(dir / "cut", std::vector<uint8_t>(cut.begin(), cut.end()));
    const std::string quiet = "0.000000 start kestrel S1 f\n0.000010 COM1 open /dev/null\n";
    WriteFile(dir / "quiet", std::vector<uint8_t>(quiet.begin(), quiet.end()));
    const struct {
        const char* file;
        const char* err;
    } cases[] = {
        {"empty", "kestrel: empty: is empty\n"},
        {"words", "kestrel: words: is not a line trace: line 1 does not begin with a time\n"},
        {"cut", "kestrel: cut: is cut short: line 2 ends in the middle of an entry\n"},
        {"quiet", "kestrel: quiet: no bytes crossed the line in it: nothing to explain\n"},
        {"missing", "kestrel: missing: cannot be read: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Explained e = Explain(dir, c.file);
        EXPECT_EQ(e.exitCode, 1);
        EXPECT_EQ(e.err, c.err);
    }
}

}  // namespace
}  // namespace e2e
