// The explanation of a decoded trace: one line per event in the protocol's own terms,
// then where the time went.
//
// Where the time went is a partition of the run's span, from its start entry to its
// last entry, so that its parts add up to the whole: each moment belongs to one part,
// the first of these that holds it: a quiet stretch of a second or more (a wait, by its
// cause; after the end it counts as closing), a packet of file data sent for the first
// time (new payload), one sent again, and otherwise the phase of the run it falls in (the
// start before the first packet, the replies, turnarounds and headers between packets,
// the end of file after the last one, closing after the end).
#pragma once

#include <cstdint>
#include <string>

#include "explain/decode.h"

namespace explain {

enum class Part : uint8_t {
    Start,      // before the first packet
    New,        // packets sent for the first time
    Again,      // packets sent again
    Turns,      // between packets: replies and turnarounds
    EndOfFile,  // after the last packet: EOT and its answer
    Wait,       // quiet stretches, by cause
    Closing,    // after the end
};
inline constexpr int Parts = static_cast<int>(Part::Closing) + 1;

struct Summary {
    uint64_t SpanUs = 0;
    uint64_t PartUs[Parts] = {};
    uint64_t WaitUs[WaitCauses] = {};  // the Wait part by cause
    uint64_t NewPackets = 0, NewData = 0, NewLineBytes = 0;
    uint64_t AgainPackets = 0, AgainData = 0, AgainLineBytes = 0;
    uint64_t DamagedPackets = 0;  // bad check, cut short, bad number or without its start
    uint64_t FirstPacketUs = 0;   // the transfer proper: first packet ...
    uint64_t DoneUs = 0;          // ... to the end of file accepted (or the last entry)
};

Summary Summarize(const Decoded& d);

// The whole explanation, ending in a newline.
std::string ExplainText(const Decoded& d);

// "12.345" seconds.
std::string SecondsText(uint64_t us);
// The protocol the trace shows, by name ("XMODEM-CRC").
const char* ProtocolName(const Decoded& d);
// The cause of a wait in a few words, for the summary and the picture.
const char* WaitName(WaitCause c);

}  // namespace explain
