// The host's clock: real time from the monotonic clock, and waits that sleep in ppoll()
// on what the program may be waiting for.
//
// Principles of operation. A wait watches a self-pipe that the signal handlers write,
// and a list of Watched sources (the COM lines and the keyboard). Each source says which
// descriptors it wants watched right now: one whose input should end a wait that wakes on
// input, and one whose room for output should let buffered output drain while the
// program pauses. The clock tells the source what it saw: input or a hang-up (readable),
// nothing at all until the time was up (quiet), or room for output (writable). A source
// decides what that means for it; the clock knows no kind of line.
//
// A wait returns at its time, when a watched input became readable, or at once when a
// break signal is pending.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

namespace platform::host {

// Something a host wait watches: a line or the keyboard.
class Watched {
public:
    virtual ~Watched() = default;
    // The descriptor whose input should end a wait that wakes on input; -1: none now
    // (nothing to read there, or input already waits to be taken).
    virtual int ReadFd() = 0;
    // Output that waits for the host: write what it takes now, then the descriptor to
    // poll for more room; -1 when nothing waits.
    virtual int WriteFd() { return -1; }
    // ReadFd showed input, or a hang-up or an error (hangUp).
    virtual void NoteReadable(bool hangUp) = 0;
    // ReadFd was watched and nothing arrived until nowUs.
    virtual void NoteQuiet(uint64_t nowUs) { (void)nowUs; }
    // WriteFd showed room, or a hang-up or an error (hangUp).
    virtual void NoteWritable(bool hangUp) { (void)hangUp; }
};

class HostClock : public Clock {
public:
    static constexpr size_t MaxWatched = 8;

    // The self-pipe a signal handler writes to wake the wait (-1: none). The clock reads
    // it empty when a wait returns for the signal.
    void SetWakeFd(int fd) { wakeFd_ = fd; }
    // Watch source in every wait from now on (at most MaxWatched; null is ignored).
    void Watch(Watched* source);

    uint64_t NowUs() override;
    void Wait(uint64_t untilUs, bool wakeOnInput) override;

private:
    int wakeFd_ = -1;
    Watched* watched_[MaxWatched] = {};
    size_t count_ = 0;
};

}  // namespace platform::host
