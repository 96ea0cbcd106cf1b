// The explanation: the events as lines, then the summary of where the time went.
#include "explain/explain.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "protocol/packet.h"

namespace explain {
namespace {

// Turns a decoded trace into a text report and into the time totals behind it. ExplainText writes
// the heading, walks the events in order, giving each one line through EventText, and then calls
// Summarize for the figures below them. Summarize collects intervals from the same events and
// sweeps over them, so that the time from zero to the trace's end is divided among the parts
// without gap or overlap. Times stay whole microseconds until they are printed, when RoundedMs
// rounds the parts together. The Decoded is only read.
std::string Format(const char* fmt, double a) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, a);
    return text;
}

// Returns string literals, so the pointer stays valid and nobody frees it. Side::Line leaves the
// switch and shares the final return, which also serves a value outside the enum.
const char* SideName(Side s) {
    switch (s) {
        case Side::Sender:
            return "sender";
        case Side::Receiver:
            return "receiver";
        case Side::Line:
            break;
    }
    return "line";
}

}  // namespace

// The framing alone does not settle the name: with a CRC or a checksum, d.Ymodem decides between
// the YMODEM and the XMODEM wording. The result is a literal that callers put in the middle of a
// sentence, so it carries no capital of its own and no full stop.
const char* ProtocolName(const Decoded& d) {
    switch (d.Mode) {
        case Protocol::Windowed:
            return "the windowed protocol";
        case Protocol::Crc:
            return d.Ymodem ? "YMODEM (CRC-16)" : "XMODEM-CRC";
        case Protocol::Checksum:
            return d.Ymodem ? "YMODEM (checksum)" : "XMODEM with the checksum";
        case Protocol::Zmodem:
            return "ZMODEM";
        case Protocol::Unknown:
            break;
    }
    return "not known (no start signal and no packet)";
}

namespace {

// The word for the check comes from the mode of the whole trace, not from the event: only
// Protocol::Checksum says "checksum", any other mode says "CRC". A short packet shows the event's
// own text in brackets.
std::string CheckText(const Event& e, const Decoded& d) {
    const char* check = d.Mode == Protocol::Checksum ? "checksum" : "CRC";
    switch (e.Result) {
        case Check::Good:
            return std::string(check) + " good";
        case Check::Bad:
            return std::string(check) + " bad";
        case Check::Short:
            return "cut short (" + e.Text + ")";
        case Check::BadNumber:
            return "block number and complement disagree";
    }
    return "";
}

// The same 'C' byte has three readings: with afterHeader set it starts the file itself, otherwise
// it asks for a YMODEM header or opens XMODEM-CRC, depending on d.Ymodem. A byte that is neither
// 'W' nor 'C' is worded as NAK.
std::string SignalText(const Event& e, const Decoded& d, bool afterHeader) {
    if (e.Byte == Ctl::StartWindowed) return "'W': start signal for the windowed protocol";
    if (e.Byte == Ctl::StartCrc) {
        if (afterHeader) return "'C': start signal for the file after its header";
        return d.Ymodem ? "'C': start signal (CRC), asks for a YMODEM header"
                        : "'C': start signal for XMODEM-CRC";
    }
    return "NAK: start signal for checksum XMODEM";
}

// Builds one event's wording without the time and the side, which ExplainText puts in front. It
// keeps no state: afterHeader must be handed in, as a single event cannot tell whether a header
// was acknowledged before it.
std::string EventText(const Event& e, const Decoded& d, bool afterHeader) {
    switch (e.Kind) {
        case EventKind::Note:
            return e.Text;
        case EventKind::StartSignal:
            return SignalText(e, d, afterHeader);
        case EventKind::Packet: {
            std::string s = e.Header ? "header (block 0)" : "block " + std::to_string(e.Block);
            s += ", " + std::to_string(e.Size) + " bytes, " + CheckText(e, d);
            // The missing start byte is called SYN only in the windowed protocol and only when the
            // event has line bytes; in the other cases it is called SOH.
            if (e.NoStart)
                s += e.LineBytes > 0 && d.Mode == Protocol::Windowed ? ", without its SYN"
                                                                     : ", without its SOH";
            s += e.Again ? ", sent again" : ", new";
            if (!e.Why.empty()) s += " (" + e.Why + ")";
            // The header's text is shown only when the check is good, because the contents of a
            // damaged header cannot be relied on.
            if (e.Header && !e.Text.empty() && e.Result == Check::Good) s += ": " + e.Text;
            return s;
        }
        case EventKind::Ack:
        case EventKind::Nak: {
            std::string s = e.Kind == EventKind::Ack ? "ACK" : "NAK";
            // A negative Seq means that the reply carries no number, so zero is a real number and
            // is printed.
            if (e.Seq >= 0) s += " " + std::to_string(e.Seq);
            return s + (e.Text.empty() ? "" : ": " + e.Text);
        }
        case EventKind::Xon:
            return e.Text.empty() ? "XON: go on" : "XON, " + e.Text;
        case EventKind::Xoff:
            return e.Text.empty() ? "XOFF: hold" : "XOFF, " + e.Text;
        case EventKind::Eot:
            return e.Again ? "EOT again" : "EOT: end of file";
        case EventKind::Cancel:
            return std::to_string(e.Count) + " CAN: " + e.Text;
        case EventKind::Garbage:
            return "garbage, " + std::to_string(e.Count) + (e.Count == 1 ? " byte" : " bytes") +
                   " at offset " + std::to_string(e.Offset) + " of its stream: " + e.Text;
        case EventKind::ZHeader:
            return e.Text;
        case EventKind::ZData: {
            std::string s = e.Header ? "ZFILE's information" : "subpacket at " + std::to_string(e.Block);
            s += ", " + std::to_string(e.Size) + " bytes, ";
            // Short is taken before the general test for a bad result, since Short also differs
            // from Good and would otherwise be worded as damaged.
            if (e.Result == Check::Short) return s + e.Text + (e.Again ? ", sent again" : ", new");
            if (e.Result != Check::Good) return s + "damaged: " + e.Text;
            // The text is split at its first colon. From "a: b" a data subpacket shows only "a",
            // while a header shows "a" and then ": b". Without a colon find gives npos, and substr
            // takes the whole text.
            s += e.Text.substr(0, e.Text.find(':'));
            if (!e.Header) s += e.Again ? ", sent again" : ", new";
            if (e.Header && e.Text.find(':') != std::string::npos) s += e.Text.substr(e.Text.find(':'));
            return s;
        }
        case EventKind::Quiet:
            // The length comes first, then the moment the quiet ended: from 2000000 to 5250000 us
            // it reads "quiet for 3.250 s (to 5.250)".
            return "quiet for " + Format("%.3f s", static_cast<double>(e.EndUs - e.Us) / 1e6) + " (to " +
                   SecondsText(e.EndUs) + "): " + e.Text;
    }
    return "";
}

// Rounds microsecond amounts to milliseconds so that the rounded parts add up to the
// rounded whole (the largest remainders are rounded up).
std::vector<uint64_t> RoundedMs(const std::vector<uint64_t>& us, uint64_t totalUs) {
    // Adding 500 before the division rounds the whole to the nearest millisecond. The parts are
    // cut down first, so their sum cannot exceed this, and the shortfall is handed out below.
    const uint64_t totalMs = (totalUs + 500) / 1000;
    std::vector<uint64_t> ms(us.size());
    std::vector<std::pair<uint64_t, size_t>> rest;
    uint64_t sum = 0;
    for (size_t i = 0; i < us.size(); ++i) {
        ms[i] = us[i] / 1000;
        sum += ms[i];
        rest.push_back({us[i] % 1000, i});
    }
    // The sort is stable, so that parts with equal remainders keep their order and the same trace
    // gives the same report.
    std::stable_sort(rest.begin(), rest.end(), [](auto& a, auto& b) { return a.first > b.first; });
    // Each part gets at most one extra millisecond. For 1400, 1400 and 1200 us out of 4000 the cut
    // values are 1, 1 and 1, one short of 4; the first 400 takes it, giving 2, 1 and 1. As each
    // remainder is below 1000, one pass is enough when the parts add up to totalUs.
    for (size_t k = 0; sum < totalMs && k < rest.size(); ++k, ++sum) ++ms[rest[k].second];
    return ms;
}

std::string Ms(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%8.3f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// An empty whole gives six blanks, the width that "%5.1f%%" takes for a share, so the column keeps
// its place and nothing is divided by zero.
std::string Share(uint64_t part, uint64_t whole) {
    return whole == 0 ? std::string("      ")
                      : Format("%5.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// ExplainText pads these names, with two blanks before them, to 24 characters with resize, which
// would also cut a longer one. Keep a new name within 22.
const char* PartName(Part p) {
    switch (p) {
        case Part::Start:
            return "start";
        case Part::New:
            return "new payload";
        case Part::Again:
            return "sent again";
        case Part::Turns:
            return "replies, turnarounds";
        case Part::EndOfFile:
            return "end of file";
        case Part::Wait:
            return "waits";
        case Part::Closing:
            return "closing";
    }
    return "";
}

}  // namespace

// Gives the bare number without a unit; callers add " s" where they want it.
std::string SecondsText(uint64_t us) { return Format("%.3f", static_cast<double>(us) / 1e6); }

// Each text must read well after a colon and a length, as the timeline labels use it, and stay
// within 44 characters, as the report pads it behind six blanks to 50.
const char* WaitName(WaitCause c) {
    switch (c) {
        case WaitCause::BeforeStart:
            return "waiting for the receiver's start signal";
        case WaitCause::StartUnanswered:
            return "a start signal unanswered";
        case WaitCause::Reply:
            return "the sender waiting for a reply";
        case WaitCause::AskedFor:
            return "the receiver waiting after its reply";
        case WaitCause::RestOfPacket:
            return "the rest of a packet cut short";
        case WaitCause::LostPacket:
            return "a packet that lost its start";
        case WaitCause::EotAnswer:
            return "the answer to EOT";
        case WaitCause::Xoff:
            return "held by XOFF";
        case WaitCause::LostReply:
            return "a reply lost or damaged on the way";
        case WaitCause::AfterEnd:
            return "after the end";
        case WaitCause::Unknown:
            break;
    }
    return "both ends quiet";
}

// Works in two passes. The first turns events into intervals and counts packets; the second cuts
// the span at the interval ends and phase limits and gives each stretch to one part. The PartUs
// values therefore add up to SpanUs.
Summary Summarize(const Decoded& d) {
    Summary s;
    s.SpanUs = d.EndUs;
    // The time one byte takes on the line, about 1041 us at 960 bytes/s. With an unknown speed it
    // is zero, and packets then end at their EndUs.
    const double byteUs = d.BytesPerSecond > 0 ? 1e6 / d.BytesPerSecond : 0;
    // Intervals, each a kind: 0 .. WaitCauses-1 the waits, then new, then again.
    struct Span {
        uint64_t from, to;
        int kind;
    };
    // The two packet kinds follow directly after the wait causes, so one number serves as index
    // into open and as rank: the lower kind wins.
    constexpr int NewKind = WaitCauses;
    constexpr int AgainKind = WaitCauses + 1;
    std::vector<Span> spans;
    bool firstSeen = false;
    uint64_t lastPacketEnd = 0;
    s.DoneUs = d.EndUs;
    for (const Event& e : d.Events) {
        if (e.Kind == EventKind::Quiet) {
            spans.push_back({e.Us, e.EndUs, static_cast<int>(e.Cause)});
        } else if (e.Kind == EventKind::Packet || e.Kind == EventKind::ZData) {
            // The packet is stretched by one byte time beyond its EndUs, but not past the end of
            // the trace, or the parts would exceed the span.
            const uint64_t end = std::min<uint64_t>(d.EndUs, e.EndUs + static_cast<uint64_t>(byteUs));
            // A header (YMODEM's block 0, ZFILE's information) carries no file data: its time
            // falls in the phase around it.
            if (!e.Header) {
                // Cutting at the trace's end could put the end before the start; the maximum turns
                // such a span into an empty one, which the sweep drops.
                spans.push_back({e.Us, std::max(e.Us, end), e.Again ? AgainKind : NewKind});
                lastPacketEnd = std::max(lastPacketEnd, end);
            }
            // Headers count here, unlike in lastPacketEnd, so the start phase ends at a header if
            // one comes first.
            if (!firstSeen) s.FirstPacketUs = e.Us;
            firstSeen = true;
            // Counted apart from the new and again totals: a damaged packet that was sent again
            // raises both DamagedPackets and AgainPackets.
            if (!e.Header && (e.Result != Check::Good || e.NoStart)) ++s.DamagedPackets;
            if (e.Kind == EventKind::ZData && e.Result == Check::Short) {
                // Cut off and sent again from the ZRPOS: its time counts, its data does not.
            } else if (e.Again) {
                // Headers are not excluded in this branch, so a repeated header raises the count
                // and the bytes although it added no interval above.
                ++s.AgainPackets;
                s.AgainData += e.Size;
                s.AgainLineBytes += e.LineBytes;
            } else if (!e.Header) {
                ++s.NewPackets;
                s.NewData += e.Size;
                s.NewLineBytes += e.LineBytes;
            }
        } else if (e.Kind == EventKind::Cancel && e.Count >= 2 && s.DoneUs == d.EndUs) {
            // Two or more CANs end the transfer. The comparison with d.EndUs keeps the first such
            // event, since DoneUs has moved away from its starting value by the time a later one
            // is seen.
            s.DoneUs = e.EndUs;
        }
    }
    // A completed transfer replaces whatever the loop set; a cancelled one keeps the time of its
    // CANs.
    if (d.Done && !d.Cancelled) s.DoneUs = std::min(d.DoneUs, d.EndUs);
    // Without a packet the start phase reaches to the end of the transfer, and lastPacketEnd stays
    // zero, so no time falls to the turnarounds.
    if (!firstSeen) s.FirstPacketUs = s.DoneUs;
    // The sweep: at each stretch between two boundaries the highest-ranking kind in force
    // (the waits first, then new payload, then packets sent again), else the phase.
    std::vector<std::pair<uint64_t, int>> marks;  // time, +kind+1 opening or -(kind+1) closing
    for (const Span& sp : spans) {
        // An empty span would put its closing mark before its opening one in the sorted order and
        // drive the count below zero.
        if (sp.to <= sp.from) continue;
        // The kind is shifted by one because kind 0 could not show by its sign whether it opens or
        // closes; a plain 0 is left for limits that change no count.
        marks.push_back({sp.from, sp.kind + 1});
        marks.push_back({sp.to, -(sp.kind + 1)});
    }
    // These two limits make the sweep cover the whole span even when no event lies at its edges.
    marks.push_back({0, 0});
    marks.push_back({d.EndUs, 0});
    // The phase limits are cut points too. With them no stretch crosses from one phase into the
    // next, so its starting time alone is enough to choose the phase below.
    for (uint64_t phase : {s.FirstPacketUs, lastPacketEnd, s.DoneUs})
        marks.push_back({std::min(phase, d.EndUs), 0});
    std::sort(marks.begin(), marks.end());
    // Counters and not flags, since two spans of one kind may overlap; the kind stays in force
    // until the last of them closes.
    int open[WaitCauses + 2] = {};
    for (size_t i = 0; i + 1 < marks.size(); ++i) {
        const int m = marks[i].second;
        if (m > 0) ++open[m - 1];
        if (m < 0) --open[-m - 1];
        const uint64_t from = std::min(marks[i].first, d.EndUs);
        const uint64_t to = std::min(marks[i + 1].first, d.EndUs);
        // Marks at the same moment give a stretch of no length. Their counts have been taken by
        // now, so only the adding is skipped.
        if (to <= from) continue;
        const uint64_t len = to - from;
        int kind = -1;
        // The first open kind is the one that counts. With new data from 1000 to 5000 us and a
        // wait from 4000 to 7000, the new payload gets 3000 us and the wait 3000, the shared 1000
        // going to the wait.
        for (int k = 0; k < WaitCauses + 2; ++k) {
            if (open[k] > 0) {
                kind = k;
                break;
            }
        }
        // Quiet after the end goes to closing and not into WaitUs, so the causes still add up to
        // the wait part.
        if (kind == static_cast<int>(WaitCause::AfterEnd)) {
            s.PartUs[static_cast<int>(Part::Closing)] += len;
        } else if (kind >= 0 && kind < WaitCauses) {
            s.PartUs[static_cast<int>(Part::Wait)] += len;
            s.WaitUs[kind] += len;
        } else if (kind == NewKind) {
            s.PartUs[static_cast<int>(Part::New)] += len;
        } else if (kind == AgainKind) {
            s.PartUs[static_cast<int>(Part::Again)] += len;
        } else if (from < s.FirstPacketUs) {
            // No span is open from here on, and the tests run in time order: each relies on the
            // ones before it having failed.
            s.PartUs[static_cast<int>(Part::Start)] += len;
        } else if (from < lastPacketEnd) {
            s.PartUs[static_cast<int>(Part::Turns)] += len;
        } else if (from < s.DoneUs) {
            s.PartUs[static_cast<int>(Part::EndOfFile)] += len;
        } else {
            s.PartUs[static_cast<int>(Part::Closing)] += len;
        }
    }
    return s;
}

std::string ExplainText(const Decoded& d) {
    std::string out;
    const char* who = d.Who == TraceRun::Traced::Sender     ? "the sender's end"
                      : d.Who == TraceRun::Traced::Receiver ? "the receiver's end"
                                                            : "both ends";
    // A title that begins with "A=" is worded as the virtual cable; any other title is shown as it
    // is. The comparison also works for a title shorter than two characters.
    const std::string title =
        d.Title.compare(0, 2, "A=") == 0 ? "the virtual cable (" + d.Title + ")" : d.Title;
    out += "Trace of " + title + ": the line as " + std::string(who) + " saw it, " + SecondsText(d.EndUs) +
           " s\n";
    if (d.BytesPerSecond > 0) {
        // Ten bits a byte turns 960 bytes/s into 9600 baud.
        out += "Line: " + std::to_string(d.BytesPerSecond) + " bytes/s (" +
               std::to_string(d.BytesPerSecond * 10) + " baud at ten bits a byte)\n";
    } else {
        out += "Line: its speed is not in the trace\n";
    }
    out += std::string("Protocol: ") + ProtocolName(d) + "\n\n";
    // Carries the one fact EventText needs from earlier events: whether the last header was
    // acknowledged with no file packet since.
    bool afterHeader = false;
    for (const Event& e : d.Events) {
        char head[48];
        // The time is set to the right in ten places and the side to the left in eight, so the
        // event texts start in one column.
        std::snprintf(head, sizeof head, "%10s  %-8s  ", SecondsText(e.Us).c_str(), SideName(e.From));
        out += head + EventText(e, d, afterHeader) + "\n";
        // Changed only after the line is written, so an event is worded by what came before it.
        if (e.Kind == EventKind::Ack && e.Header) afterHeader = true;
        if (e.Kind == EventKind::Packet && !e.Header) afterHeader = false;
    }

    const Summary s = Summarize(d);
    out += "\n";
    // Tested before Done, so a trace with both flags set is reported as cancelled.
    if (d.Cancelled) {
        out += "The transfer was cancelled.\n";
    } else if (d.Done) {
        out += d.Mode == Protocol::Zmodem
                   ? "The file arrived whole: the receiver's ZRINIT answered its ZEOF at " +
                         SecondsText(s.DoneUs) + " s.\n"
                   : "The file arrived whole: its EOT was accepted at " + SecondsText(s.DoneUs) + " s.\n";
    } else {
        out += "The transfer did not finish in this trace.\n";
    }
    if (!d.Closed)
        out += "The trace ends before the line was closed: the run was cut short or is still going.\n";

    out += "\nWhere the time went, " + SecondsText(s.SpanUs) + " s from the start entry to the last:\n";
    std::vector<uint64_t> parts;
    for (int p = 0; p < Parts; ++p) parts.push_back(s.PartUs[p]);
    // The parts are rounded in one call, as rounding each alone could make the column differ from
    // the printed total.
    const std::vector<uint64_t> ms = RoundedMs(parts, s.SpanUs);
    for (int p = 0; p < Parts; ++p) {
        const Part part = static_cast<Part>(p);
        std::string line = "  " + std::string(PartName(part));
        line.resize(24, ' ');
        // The time is the rounded value, but the share is taken from the exact microseconds.
        line += Ms(ms[p]) + "  " + Share(s.PartUs[p], s.SpanUs);
        switch (part) {
            case Part::New:
                line += "  " + std::to_string(s.NewData) + " bytes of data in " +
                        std::to_string(s.NewPackets) +
                        (d.Mode == Protocol::Zmodem ? " subpackets" : " packets");
                break;
            case Part::Again:
                line += "  " + std::to_string(s.AgainPackets) +
                        (d.Mode == Protocol::Zmodem ? (s.AgainPackets == 1 ? " subpacket, " : " subpackets, ")
                                                    : (s.AgainPackets == 1 ? " packet, " : " packets, ")) +
                        std::to_string(s.AgainLineBytes) + " bytes on the line";
                break;
            case Part::Start:
                line += "  before the first packet";
                break;
            case Part::EndOfFile:
                line += d.Mode == Protocol::Zmodem ? "  after the last subpacket: ZEOF and its answer"
                                                   : "  after the last packet: EOT and its answer";
                break;
            default:
                break;
        }
        out += line + "\n";
        if (part == Part::Wait) {
            for (int c = 0; c < WaitCauses; ++c) {
                // Only causes that occurred are listed. Each is rounded on its own, so the last
                // digits may not add up to the waits line above.
                if (s.WaitUs[c] == 0 || c == static_cast<int>(WaitCause::AfterEnd)) continue;
                std::string w = "      " + std::string(WaitName(static_cast<WaitCause>(c)));
                w.resize(50, ' ');
                out += w + Format("%.3f s", static_cast<double>(s.WaitUs[c]) / 1e6) + "\n";
            }
        }
    }
    std::string total = "  total";
    total.resize(24, ' ');
    // Adds up the printed milliseconds, not the microseconds, so that the column can be checked by
    // hand.
    uint64_t sumMs = 0;
    for (uint64_t m : ms) sumMs += m;
    out += total + Ms(sumMs) + "\n";

    // The rate, against the line and against what the protocol could do on it.
    const uint64_t transferUs = s.DoneUs > s.FirstPacketUs ? s.DoneUs - s.FirstPacketUs : 0;
    if (s.NewData > 0 && transferUs > 0) {
        // The factor 1e6 turns microseconds into seconds: 10240 bytes in 12000000 us are 853
        // bytes/s, or 0.89 of a line of 960.
        const double rate = static_cast<double>(s.NewData) * 1e6 / static_cast<double>(transferUs);
        out += "\nRate: " + std::to_string(s.NewData) +
               " bytes of data from the first packet to the end of file (" + SecondsText(transferUs) +
               " s): " + Format("%.0f", rate) + " bytes/s";
        if (d.BytesPerSecond > 0) out += Format(", %.2f of the line", rate / d.BytesPerSecond);
        out += "\n";
        // The ceiling: the data in each packet against what the packet takes on the line;
        // in the plain modes also the one-byte reply each packet waits for.
        const double perPacket = s.NewPackets > 0 ? static_cast<double>(s.NewLineBytes) / s.NewPackets : 0;
        const double data = s.NewPackets > 0 ? static_cast<double>(s.NewData) / s.NewPackets : 0;
        if (perPacket > 0) {
            const bool windowed = d.Mode == Protocol::Windowed || d.Mode == Protocol::Zmodem;
            // A plain packet with 128 data bytes in 132 line bytes also pays for its reply: 128 /
            // 133 is 0.96, or 924 bytes/s on a line of 960. Windowed and ZMODEM transfers add
            // nothing for replies.
            const double share = data / (perPacket + (windowed ? 0 : 1));
            out += "Ceiling of " + std::string(ProtocolName(d)) + " on this line: " + Format("%.2f", share);
            if (d.BytesPerSecond > 0) out += Format(" (%.0f bytes/s)", share * d.BytesPerSecond);
            char why[200];
            // The three formats share one argument list, so each must take exactly two doubles,
            // first the data and then the line bytes.
            std::snprintf(
                why, sizeof why,
                d.Mode == Protocol::Zmodem
                    ? ": %.0f data bytes in each subpacket of %.1f line bytes, streamed without waiting for "
                      "replies\n"
                : windowed ? ": %.0f data bytes in each packet of %.1f line bytes, the replies coming back "
                             "while the next packets go out\n"
                           : ": %.0f data bytes in each packet of %.0f line bytes and its one-byte reply, "
                             "each waiting for the other, before any turnaround\n",
                data, perPacket);
            out += why;
        }
    }
    return out;
}

}  // namespace explain
