// How much output a host line lets the program put ahead of its wire: the rule alone,
// with the time passed in, so that it can be checked against a clock a test sets.
//
// Principles of operation. What is ahead of the wire is what the line still buffers
// itself and what the host holds for the far end: where the line's rate is known (a
// tty's speed, a pty whose speed was set), the wire is taken to send at that rate from
// the time each write went out; where the host counts its queue (a tty's output queue,
// what a socket has not sent), the count as last looked at, at most every QueueCheckUs,
// with the writes since added. Where both are known, the larger counts.
//
// The limit is about WireAheadUs of the line's time (at least MinBytes) where the rate is
// known, UncountedRateBytes where only the queue is; a line that knows neither (a pipe)
// has none. Once the limit is reached the program waits until a quarter of it has gone
// (the low mark), so that the line is refilled in steps and the wire does not run dry
// while the program is in a pause: the window is then what is really in flight, and an
// XOFF or a cancel takes effect within a packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::host {

class WireAhead {
public:
    // The least that may be ahead of the wire on a line with a known rate (a slow line still
    // takes a few bytes at a time), and what may be ahead on one whose queue is counted but
    // whose rate is not known (a socket).
    static constexpr size_t MinBytes = 64;
    static constexpr size_t UncountedRateBytes = 1024;

    // No limit: only the line's own buffer bounds what it takes.
    WireAhead() = default;
    // bytesPerSecond: the line's rate, 0 when not known; countsQueue: the host can tell
    // what it still holds.
    WireAhead(uint32_t bytesPerSecond, bool countsQueue);

    bool Limited() const { return limit_ != 0; }
    // The rate is known: the wire's progress can be worked out, and so can a wait.
    bool Paced() const { return rate_ != 0; }
    uint32_t BytesPerSecond() const { return rate_; }
    size_t Limit() const { return limit_; }
    size_t LowMark() const { return limit_ * 3 / 4; }

    // bytes went to the host at nowUs.
    void Wrote(size_t bytes, uint64_t nowUs);
    // Whether the host's queue is due for a look at nowUs; the line then tells what it
    // found with Queued (a count below zero is taken as nothing queued).
    bool QueueDue(uint64_t nowUs) const { return countsQueue_ && nowUs >= queueAtUs_; }
    void Queued(long bytes, uint64_t nowUs);

    // What is ahead of the wire at nowUs, with buffered bytes still in the line's own buffer.
    size_t Ahead(size_t buffered, uint64_t nowUs) const;
    // Whether the program may put more on the line: not from the limit on until what is
    // ahead is down to the low mark.
    bool MayWrite(size_t buffered, uint64_t nowUs);
    bool Held() const { return held_; }
    // How long a program held here waits before it looks again, at most maxUs: until the
    // wire is down to the low mark where the rate is known, else until the queue's next look.
    uint64_t WaitUs(size_t buffered, uint64_t nowUs, uint64_t maxUs) const;

private:
    size_t limit_ = 0;  // 0: none
    uint32_t rate_ = 0;
    bool countsQueue_ = false;
    uint64_t wireFreeAtUs_ = 0;  // when the wire has sent what was written so far
    uint64_t queueAtUs_ = 0;     // next look at the host's queue
    size_t queued_ = 0;          // as last looked at, and the writes since
    bool held_ = false;          // the limit was reached: wait for the low mark
};

}  // namespace platform::host
