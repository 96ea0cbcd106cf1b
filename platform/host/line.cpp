// What every host line does, whatever its kind: opening through the kind, chunked
// non-blocking I/O, expected input, the modem status cache, the hang-up grace.
#include "platform/host/line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::host {
namespace {

// The poll result is dropped because callers try the I/O again and recheck their own conditions,
// so a signal or early wake only shortens the wait. With fd -1 ppoll ignores the entry and this is
// a plain sleep. For 1,500,000 us the timespec is 1 s and 500,000,000 ns.
void PollFor(int fd, short events, uint64_t maxUs) {
    pollfd p{fd, events, 0};
    timespec ts{static_cast<time_t>(maxUs / 1'000'000), static_cast<long>(maxUs % 1'000'000) * 1000};
    ppoll(&p, 1, &ts, nullptr);
}

}  // namespace

HostLine::HostLine(std::string name, LineWiring wiring)
    : name_(std::move(name)),
      value_(std::move(wiring.value)),
      kind_(std::move(wiring.kind)),
      wiringError_(std::move(wiring.error)) {}

HostLine::~HostLine() { Close(); }

std::unique_ptr<LineWrapper> HostLine::MakeFilter() {
    return kind_ != nullptr ? kind_->MakeFilter(*this) : nullptr;
}

void HostLine::Fail(const std::string& why) {
    std::fprintf(stderr, "kestrel: %s: %s; the port reads as no carrier\n", Who().c_str(), why.c_str());
    std::fflush(stderr);
    failed_ = true;
}

void HostLine::Open() {
    if (opened_) return;
    opened_ = true;
    if (kind_ == nullptr) {
        Fail(wiringError_);
        return;
    }
    std::unique_ptr<LineKind> next;
    const std::string why = kind_->Open(Who(), fds_, next);
    if (next != nullptr) kind_ = std::move(next);
    if (!why.empty()) {
        Fail(why);
        return;
    }
    canExpect_ = kind_->CanSetWakeCount();
    ahead_ = WireAhead(kind_->BytesPerSecond(), kind_->Queued(fds_.out) >= 0);
}

// Only the first call sets the deadline; later ones cannot extend the grace. From here live() is
// false but usable() stays true until CheckHangUp sees the deadline pass, so the modem lines still
// read as the kind reports them.
void HostLine::HangUp() {
    if (!ending_) {
        ending_ = true;
        endAtUs_ = MonotonicUs() + Timing::HangUpGraceUs;
    }
    txBegin_ = txEnd_ = 0;  // nobody is there to take it
}

void HostLine::CheckHangUp(uint64_t nowUs) {
    if (ending_ && !hungUp_ && nowUs >= endAtUs_) hungUp_ = true;
}

// Needs an empty receive buffer, because the read overwrites rx_ from its start: Service checks
// for that and DiscardInput empties it first.
void HostLine::ReadIn(uint64_t nowUs) {
    const ssize_t n = read(fds_.in, rx_, sizeof rx_);
    if (n > 0) {
        rxBegin_ = 0;
        rxEnd_ = static_cast<size_t>(n);
        // The wake count must shrink with what is left, or a poll would wait for more bytes than
        // the packet still has. With 300 expected it is 255; after a read of 255, 45 are left and
        // it becomes 45.
        if (expectLeft_ > 0) {
            expectLeft_ -= std::min(expectLeft_, rxEnd_);
            SetExpected(expectLeft_);
        }
        // A read that did not fill the buffer took everything the host had: reading again
        // at once would only find nothing. A wait that sees new input reads it at once.
        if (static_cast<size_t>(n) < sizeof rx_) readAgainAtUs_ = nowUs + Timing::ReadBackoffUs;
        return;
    }
    const int err = n < 0 ? errno : 0;
    if (n < 0 && (err == EAGAIN || err == EINTR)) {
        readAgainAtUs_ = nowUs + Timing::ReadBackoffUs;
        return;
    }
    switch (kind_->AfterEmptyRead(n, err)) {
        case LineKind::EmptyRead::Backoff:
            readAgainAtUs_ = nowUs + Timing::ReadBackoffUs;
            return;
        case LineKind::EmptyRead::Slowly:
            readAgainAtUs_ = nowUs + Timing::StatusCacheUs;
            return;
        case LineKind::EmptyRead::Gone:
            HangUp();
            return;
    }
}

void HostLine::Service(uint64_t nowUs) {
    serviceUs_ = nowUs;
    if (!opened_ || failed_) return;
    // During the grace nothing is read or written, only the deadline is checked. Bytes already in
    // rx_ can still be taken, since Receive does not look at the line's state.
    if (ending_) {
        CheckHangUp(nowUs);
        return;
    }
    if (txBegin_ < txEnd_ && nowUs - txOldestUs_ >= Timing::FlushAgeUs) TryWrite();
    if (rxBegin_ == rxEnd_ && nowUs >= readAgainAtUs_) ReadIn(nowUs);
}

void HostLine::ExpectInput(size_t bytes) {
    if (!canExpect_ || !live()) return;
    const size_t held = rxEnd_ - rxBegin_;
    // Bytes already buffered count towards the packet: 300 expected with 100 held leaves 200 to
    // wait for.
    expectLeft_ = bytes > held ? bytes - held : 0;
    SetExpected(expectLeft_);
}

void HostLine::SetExpected(size_t bytes) {
    // A terminal's VMIN is one byte wide; a socket's low-water mark follows it.
    const size_t want = bytes >= 2 ? std::min<size_t>(bytes, 255) : 1;
    if (want == wakeCount_) return;
    // The count is recorded only when the kind accepted it, so a refused change is tried again at
    // the next call.
    if (kind_->SetWakeCount(fds_.in, want)) wakeCount_ = want;
}

int HostLine::Receive() {
    if (rxBegin_ < rxEnd_) return rx_[rxBegin_++];
    return -1;
}

// Writes first, so the clock watches for room only when the host has just refused bytes. If the
// write finds the far end gone, HangUp empties the buffer and the answer is -1.
int HostLine::WriteFd() {
    if (!OutputPending()) return -1;
    TryWrite();
    return OutputPending() ? OutputFd() : -1;
}

void HostLine::NoteReadable(bool hangUp) {
    readAgainAtUs_ = 0;
    if (hangUp) statusAtUs_ = 0;
}

void HostLine::NoteQuiet(uint64_t nowUs) {
    if (rxBegin_ != rxEnd_) return;
    readAgainAtUs_ = wakeCount_ > 1 ? 0 : nowUs + Timing::ReadBackoffUs;
}

void HostLine::NoteWritable(bool hangUp) {
    TryWrite();
    if (hangUp) NoteReadable(true);
}

void HostLine::TryWrite() {
    while (txBegin_ < txEnd_ && live()) {
        const ssize_t n = write(fds_.out, tx_ + txBegin_, txEnd_ - txBegin_);
        if (n > 0) {
            txBegin_ += static_cast<size_t>(n);
            ahead_.Wrote(static_cast<size_t>(n), MonotonicUs());
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        HangUp();  // EPIPE, ECONNRESET, EIO: the far end is gone
    }
    if (txBegin_ == txEnd_) {
        txBegin_ = txEnd_ = 0;
    } else {
        // The host would block: try again after the usual age, not at every entry point.
        txOldestUs_ = MonotonicUs();
    }
}

void HostLine::WaitOutput(uint64_t maxUs) {
    // A fixed deadline, so that a host taking a few bytes at a time cannot stretch the wait.
    const uint64_t deadline = MonotonicUs() + maxUs;
    TryWrite();
    while (txBegin_ < txEnd_ && live()) {
        const uint64_t now = MonotonicUs();
        if (now >= deadline) break;
        PollFor(fds_.out, POLLOUT, deadline - now);
        TryWrite();
    }
}

void HostLine::Flush() {
    if (live()) TryWrite();
}

void HostLine::CountQueue(uint64_t nowUs) {
    if (ahead_.QueueDue(nowUs)) ahead_.Queued(kind_->Queued(fds_.out), nowUs);
}

bool HostLine::AheadRoom() {
    if (!ahead_.Limited()) return true;
    // While held, the clock of the last Service is older than the wait that came since.
    const uint64_t now = ahead_.Held() ? MonotonicUs() : Now();
    CountQueue(now);
    return ahead_.MayWrite(txEnd_ - txBegin_, now);
}

bool HostLine::CanTransmit() {
    if (!live()) return true;  // a cable to nowhere takes every byte
    if (txEnd_ - txBegin_ >= LineBuffer::TxLimit) {
        TryWrite();
        if (txEnd_ - txBegin_ >= LineBuffer::TxLimit) return false;
    }
    return AheadRoom();
}

void HostLine::WaitWritable(uint64_t maxUs) {
    if (CanTransmit()) return;
    if (txEnd_ - txBegin_ >= LineBuffer::TxLimit) {
        PollFor(fds_.out, POLLOUT, maxUs);
        TryWrite();
        return;
    }
    // Held by what is ahead of the wire: the host takes more at once, so wait for the
    // wire instead, until it is down to the low mark where the rate is known, or until
    // the host's queue is looked at again.
    uint64_t now = 0;
    if (ahead_.Paced()) {
        now = MonotonicUs();
        CountQueue(now);
    }
    PollFor(-1, 0, ahead_.WaitUs(txEnd_ - txBegin_, now, maxUs));
    TryWrite();
}

void HostLine::Transmit(uint8_t byte) {
    if (!live()) return;
    if (txEnd_ == sizeof tx_) {
        TryWrite();
        // Waits only when not one byte at the front has gone; otherwise moving the rest down makes
        // room without waiting.
        if (txEnd_ == sizeof tx_ && txBegin_ == 0) WaitOutput(Timing::OverrunWaitUs);
        if (txBegin_ > 0) {
            std::memmove(tx_, tx_ + txBegin_, txEnd_ - txBegin_);
            txEnd_ -= txBegin_;
            txBegin_ = 0;
        }
        if (txEnd_ == sizeof tx_ || !live()) return;  // overrun: the host took nothing
    }
    // Stamped only when the buffer was empty, so the flush age runs from the oldest byte and a
    // steady stream cannot keep putting it off.
    if (txBegin_ == txEnd_) txOldestUs_ = Now();
    tx_[txEnd_++] = byte;
    if (txEnd_ - txBegin_ >= LineBuffer::FlushBytes) TryWrite();
}

void HostLine::RefreshStatus() {
    if (!usable()) return;
    const uint64_t now = Now();
    CheckHangUp(now);
    // The kind is not asked during the grace.
    if (ending_) return;
    if (now < statusAtUs_) return;
    statusAtUs_ = now + Timing::StatusCacheUs;
    if (!kind_->RefreshStatus(fds_.in)) HangUp();
}

uint8_t HostLine::ModemLines() {
    RefreshStatus();
    // Checked after the refresh, which may itself have just dropped the carrier.
    if (!usable()) return 0;
    return kind_->ModemLines();
}

void HostLine::SetModemControl(bool dtr, bool rts) {
    if (!usable()) return;
    kind_->SetModemControl(fds_.in, dtr, rts);
}

void HostLine::DiscardOutput() {
    txBegin_ = txEnd_ = 0;
    if (usable() && isatty(fds_.out)) tcflush(fds_.out, TCOFLUSH);
}

void HostLine::DiscardInput() {
    rxBegin_ = rxEnd_ = 0;
    if (!live()) return;
    if (isatty(fds_.in)) tcflush(fds_.in, TCIFLUSH);
    const uint64_t now = MonotonicUs();
    // A full chunk means more may be waiting; a short or failed read ends the loop. The bound is
    // 64 reads of 4096, 262,144 bytes.
    for (int i = 0; i < LineBuffer::DiscardReads && live(); ++i) {
        ReadIn(now);
        const bool full = rxEnd_ == sizeof rx_;
        rxBegin_ = rxEnd_ = 0;
        if (!full) break;
    }
    // Clears the backoff ReadIn has just set, so the next Service may read new input at once.
    readAgainAtUs_ = 0;
}

void HostLine::Close() {
    if (!opened_ || closed_) return;
    closed_ = true;
    // Output is drained before the kind puts its settings back, and the descriptor is closed last
    // because the kind may still need it for that.
    if (live() && txBegin_ < txEnd_) WaitOutput(Timing::CloseDrainUs);
    if (kind_ != nullptr) kind_->Close();
    if (fds_.owned && fds_.in >= 0) close(fds_.in);
    fds_ = {};
}

}  // namespace platform::host
