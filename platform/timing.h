// Every time constant of the virtual PC and its host wiring, in one table with its
// reason: how pauses sleep and what ends them, how often the clock is read, how the host
// lines and the terminal pace their system calls. The program's own time limits (the
// driver's and the protocol's) are its own and stay with it; the program never includes
// this header.
//
// How the program waits, end to end: a pause (platform/pause.cpp, which the console's
// Delay calls) asks the clock to wait, on input too when a 1 ms pause can be cut short;
// the host clock (platform/host/clock.cpp) sleeps in ppoll() on what the lines and the
// keyboard ask to be watched; the lines read and write in chunks at the entry points
// (platform/host/line.cpp), backing off between reads that find nothing.
#pragma once

#include <cstdint>

namespace platform::Timing {

// ---- Pauses -----------------------------------------------------------------------
// A pause that starts this soon after the previous one's deadline continues its
// schedule, so that 1024 pauses of 1 ms last 1.024 s even though every wait on the host
// overshoots a little.
inline constexpr uint64_t ScheduleSlackUs = 2000;
// Pauses cut short by input present the screen at most this often: on a fast line
// nearly every byte ends a pause, and the counters need only move.
inline constexpr uint64_t PresentEveryUs = 10000;
// How much longer a 1 ms pause may sleep on the host while nothing arrives: about a
// hundred wake-ups a second on a silent line, a fraction of a percent of a core. The
// bench keeps every pause exact.
inline constexpr uint64_t QuietStretchUs = 9000;
// While a line waits for the rest of a packet the system wakes the program when it is
// all in; the pause only bounds how late a packet cut short is noticed.
inline constexpr uint64_t ExpectingStretchUs = 100'000;

// ---- Entry points and the UART ------------------------------------------------------
// The lines move bytes, and the clock is read, at every this many entry points (and at
// the first after a wait): reading the host's clock is the dearest part of an entry
// point, and between waits the program only runs, for microseconds at a time.
inline constexpr unsigned ClockReadEvery = 4;
// A driver spinning on THR empty while the line cannot take a byte yields the processor
// up to this long before it looks again: a host that takes bytes again ends the wait at
// once, and a line held by what is ahead of its wire waits until a quarter of that has
// gone (at 9600 baud about 17 ms), not a thousand times a second.
inline constexpr uint64_t ThrWaitUs = 40'000;

// ---- Host lines ---------------------------------------------------------------------
// Output is written when its oldest byte has waited this long (or at a flush, or when a
// chunk's worth waits): bytes that belong together go out in one write.
inline constexpr uint64_t FlushAgeUs = 25;
// After a read that found nothing or did not fill the buffer, and after a wait that saw
// no input, the line does not read again for this long (a wait that sees input reads at
// once): at 9600 baud a read at every entry point is a system call for nothing.
inline constexpr uint64_t ReadBackoffUs = 200;
// Modem status costs a system call; the UART looks at it at every byte.
inline constexpr uint64_t StatusCacheUs = 10000;
// A program that writes THR without waiting for it to be empty overruns the buffer; the
// line waits this long for the host before dropping a byte, as the UART would.
inline constexpr uint64_t OverrunWaitUs = 1'000'000;
// What the program may have written ahead of the wire, as the time the line takes to send
// it: about a round trip of a cable, so that the protocol's window is what is really in
// flight, an XOFF or a cancel takes effect within a packet, and a go-back resends from
// where the receiver is. The line is refilled once a quarter of it has gone: the program
// may be in a pause (up to QuietStretchUs longer than asked) when the refill is due, and
// the wire must not run dry meanwhile.
inline constexpr uint64_t WireAheadUs = 20'000;
// A host queue that a kind can count (a tty's, a socket's) is looked at this often while
// the program writes.
inline constexpr uint64_t QueueCheckUs = 1000;
// How long closing a line waits for the host to take the last output.
inline constexpr uint64_t CloseDrainUs = 5'000'000;
inline constexpr int ConnectTimeoutMs = 10'000;
// How long opening a telnet line waits for the server's answers to its negotiation (and
// to the COM port settings): a terminal server answers within milliseconds, one across
// the world within a second.
inline constexpr uint64_t TelnetAnswerUs = 2'000'000;
// A COM port server that has answered everything but not yet reported the modem lines
// gets this much longer to do so, so that the carrier at the start is the port's own.
inline constexpr uint64_t ModemStateWaitUs = 200'000;
// A server that sends data while the client opens (a banner, or why it turns the client
// away before it closes) is listened to until it pauses this long, within TelnetAnswerUs.
inline constexpr uint64_t TelnetQuietUs = 100'000;
// A peer that sends its last reply and exits closes the line right behind the byte. The
// carrier drops this long after the end of input, as a modem's carrier detection lags the
// last character, so the program still takes that reply as received on a live line.
inline constexpr uint64_t HangUpGraceUs = 200'000;

// ---- Terminal -----------------------------------------------------------------------
// The screen is drawn at most this often (20 times a second), except at the end.
inline constexpr uint64_t PresentIntervalUs = 1'000'000 / 20;
// Plain-line output prints a changed counter at most this often.
inline constexpr uint64_t CounterIntervalUs = 1'000'000;
// The keyboard is read at most this often while no wake says a key came.
inline constexpr uint64_t KeyReadIntervalUs = 1000;
// How long a write to a terminal that would block may wait before it counts as failed,
// so a terminal that takes nothing cannot hold the program.
inline constexpr int StalledWriteMs = 10'000;

}  // namespace platform::Timing
