// Reading a line trace back: the text that KESTREL_TRACE (trace.h) or the virtual cable's
// --log wrote, turned into runs of timed byte entries for the explanation (explain/).
//
// A trace file may hold several runs (KESTREL_TRACE appends): each start entry begins
// one. Within a run, kestrel's directions are its port's COMn->line (Out) and line->COMn
// (In); the cable's are A->B (Out) and B->A (In). The start entry names the run: a
// kestrel S or R run says which end the trace is from; the cable's gives its baud. A
// "COMn speed N bytes/s" entry gives the line's rate where the line knew it.
//
// A file that is not a trace, or is cut short in the middle of an entry, is an error
// that names the line; the runs read before it are kept, so that what there is can
// still be explained.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "explain/trace_run.h"

namespace platform::host {

struct TraceRead {
    std::vector<explain::TraceRun> Runs;
    std::string Error;  // empty: the whole text was a trace
};

TraceRead ParseTrace(std::string_view text);

// The file at path; a file that cannot be read, or is larger than MostTraceBytes, is an
// error too.
inline constexpr size_t MostTraceBytes = size_t{1} << 30;
TraceRead ReadTraceFile(const std::string& path);

}  // namespace platform::host
