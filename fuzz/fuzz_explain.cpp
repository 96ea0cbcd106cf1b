// Fuzz target: the trace reader and everything behind it (platform/host/trace_reader.h,
// explain/), fed any file: whatever it holds, the reader says what is wrong with it or
// gives runs, and every run decodes, explains and draws without a fault. The summary's
// parts always add up to the run's span.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "explain/decode.h"
#include "explain/explain.h"
#include "explain/timeline_svg.h"
#include "platform/host/trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::host::TraceRead read =
        platform::host::ParseTrace(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const explain::TraceRun& run : read.Runs) {
        const explain::Decoded d = explain::Decode(run);
        const explain::Summary s = explain::Summarize(d);
        uint64_t parts = 0;
        for (uint64_t p : s.PartUs) parts += p;
        if (parts != s.SpanUs) std::abort();
        if (explain::ExplainText(d).empty() || explain::TimelineSvg(d).empty()) std::abort();
    }
    return 0;
}
