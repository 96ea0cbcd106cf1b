// One run of a line trace as the explanation reads it: the bytes that crossed the line,
// each run of them with its time and its direction, and the trace's own events (the
// line opened, the carrier, a byte the virtual cable dropped), in the order written.
//
// A trace comes from one end of the line (KESTREL_TRACE: the traced program's output
// and input) or from the virtual cable between two ends (nullmodem --log: A->B and
// B->A). Either way the entries have two directions; which of them carries the sender's
// packets the start entry tells (a kestrel S or R run), or the bytes themselves do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace explain {

struct TraceEntry {
    enum class Kind : uint8_t {
        Out,   // from the traced end (COMn->line), or the cable's A->B
        In,    // to the traced end (line->COMn), or the cable's B->A
        Note,  // an event of the trace: Text
    };
    uint64_t Us = 0;  // since the run's start
    Kind What = Kind::Note;
    std::vector<uint8_t> Bytes;
    std::string Text;
};

struct TraceRun {
    enum class Traced : uint8_t {
        Sender,    // a kestrel S run: Out is the sender's
        Receiver,  // a kestrel R run: Out is the receiver's
        Unknown,   // the cable, or a run that names no direction: the bytes tell
    };
    std::string Title;  // the start entry's text after "start "
    Traced Who = Traced::Unknown;
    uint32_t BytesPerSecond = 0;  // the line's rate where the trace gives it; 0: not known
    uint64_t EndUs = 0;           // the time of the run's last entry
    bool Closed = false;          // the trace saw the line closed (or the cable end)
    std::vector<TraceEntry> Entries;
};

}  // namespace explain
