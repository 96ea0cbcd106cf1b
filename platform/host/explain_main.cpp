// kestrel --explain: the trace file read, each run in it explained on standard output.
#include "platform/host/explain_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "explain/decode.h"
#include "explain/explain.h"
#include "explain/timeline_svg.h"
#include "platform/host/hostutil.h"
#include "platform/host/trace_reader.h"

namespace platform::host {
namespace {

constexpr const char* UsageText = "kestrel --explain TRACE [--svg OUT.svg]";

// Standard output is flushed first so that explanations already printed come before the message
// when both streams go to the same terminal. The result is the exit code, so callers can write
// return Fail(...).
int Fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "kestrel: %s\n", text.c_str());
    return 1;
}

// Writes text to path, replacing what was there; empty, or why not.
std::string WriteWhole(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return std::strerror(errno);
    const bool wrote = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Kept now because fclose may change errno before a failed fwrite is reported.
    const int err = errno;
    // fclose stands first in the test so the file is closed even after a short write. It also
    // flushes the buffer, so a full disk may show only here, with fwrite having taken everything.
    if (std::fclose(file) != 0 || !wrote) return std::strerror(wrote ? errno : err);
    return "";
}

}  // namespace

bool AsksForExplain(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == "--explain"; }

int RunExplain(int argc, char** argv) {
    std::string tracePath;
    std::string svgPath;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes two arguments at once. In "--explain t --svg" the option is at i = 3 with argc =
        // 4, so the next branch reports the missing name; a second --svg followed by a name falls
        // through to the refusal.
        if (arg == "--svg" && i + 1 < argc && svgPath.empty()) {
            svgPath = argv[++i];
        } else if (arg == "--svg" && i + 1 == argc) {
            return Fail(std::string("--explain: --svg needs the picture's file name: ") + UsageText);
        } else if (tracePath.empty() && !arg.empty() && arg != "--svg") {
            tracePath = argv[i];
        } else {
            return Fail("--explain: " + Printable(std::string(arg)) + " is not understood; use " + UsageText);
        }
    }
    if (tracePath.empty()) return Fail(std::string("--explain needs a trace file: ") + UsageText);
    const std::string name = Printable(tracePath);
    const TraceRead read = ReadTraceFile(tracePath);
    int explained = 0;
    std::string svg;
    const size_t runs = read.Runs.size();
    for (size_t i = 0; i < runs; ++i) {
        const explain::TraceRun& run = read.Runs[i];
        bool bytes = false;
        for (const explain::TraceEntry& e : run.Entries) bytes = bytes || !e.Bytes.empty();
        if (runs > 1)
            std::printf("%s== Run %zu of %zu in %s\n", i > 0 ? "\n" : "", i + 1, runs, name.c_str());
        // A run without bytes is no failure by itself: it leaves explained and svg alone, so if
        // the last of three runs is empty, the picture shows the second.
        if (!bytes) {
            std::printf("%s: no bytes crossed the line in this run.\n", Printable(run.Title).c_str());
            continue;
        }
        const explain::Decoded d = explain::Decode(run);
        std::fputs(explain::ExplainText(d).c_str(), stdout);
        if (!svgPath.empty()) svg = explain::TimelineSvg(d);  // the picture is of the last run
        ++explained;
    }
    // Tested only after the loop, so runs returned along with an error are still explained, but
    // the exit code is 1 and no picture is written.
    if (!read.Error.empty()) return Fail(name + ": " + read.Error);
    if (explained == 0) {
        return Fail(name +
                    (runs == 0 ? ": holds no run" : ": no bytes crossed the line in it: nothing to explain"));
    }
    // At least one run was decoded by now, so svg has been set from it.
    if (!svgPath.empty()) {
        const std::string why = WriteWhole(svgPath, svg);
        if (!why.empty()) return Fail(Printable(svgPath) + ": cannot be written: " + why);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace platform::host
