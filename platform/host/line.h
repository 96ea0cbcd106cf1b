// A COM port's cable on this machine: a line over host file descriptors, of one of the
// kinds the machine's wiring (KESTREL_COMn) names.
//
// Principles of operation. A HostLine is created from its wiring (platform/host/wiring.h)
// and opened when the program first touches the UART (Line::Open). What every
// descriptor-backed line does is here: the buffers, the read backoff, waiting for the
// rest of a packet the program expects, the grace before a hang-up drops the carrier, and
// what the clock's wait watches. What only one kind knows (how it is opened and put back,
// its modem lines, how it can wake once for many bytes, what a read of nothing means) is
// its LineKind, one file each (line_tty.cpp, line_pty.cpp, line_stdio.cpp, line_tcp.cpp).
// A kind that speaks a protocol over its connection (telnet) also puts a filter in front
// of the line (MakeFilter, a LineWrapper): the program then talks to the filter, which
// owns the byte stream, and the line moves the bytes on the wire. A value that cannot be
// parsed or opened is reported in one line on standard error and the line then reads as
// one without carrier; nothing here ends the process.
//
// Input is read in chunks into the line's own buffer, and only when that buffer is empty;
// after a read that found nothing or did not fill the buffer, and after a wait of the
// clock that saw no input, the line does not read again for ReadBackoffUs (a wait that
// sees input reads at once), because Service runs at every fourth entry point of the
// virtual PC and after every wait, and at 9600 baud a read each time is a system call for
// nothing. Output is buffered and written without blocking: at FlushBytes, when the
// oldest byte has waited FlushAgeUs (checked in Service), and at Flush. CanTransmit is
// false while TxLimit bytes wait and the host would block, and while the line's WireAhead
// (wire_ahead.h) holds the output back because too much is ahead of the wire; that keeps
// the UART's THR-empty bit clear. Modem status costs a system call, so it is looked at most every
// StatusCacheUs.
//
// While the program expects the rest of a packet (ExpectInput), a kind that can (a pty's
// VMIN, a socket's receive low-water mark) has the system report input only once what is
// still to come is all in, so that the clock's poll wakes once; a poll that times out
// meanwhile reads what there is. The expectation counts bytes as the program takes them,
// after any filter, which passes on what it still waits for.
//
// The end of input (EOF, EPIPE, a pty's hang-up) drops the carrier HangUpGraceUs later, so
// the last bytes before it are still read as on a live line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/host/hostutil.h"
#include "platform/host/line_wrapper.h"
#include "platform/host/wire_ahead.h"
#include "platform/machine.h"
#include "platform/timing.h"

namespace platform::host {

class HostLine;

// The line's buffers; its times are in platform/timing.h.
namespace LineBuffer {
inline constexpr size_t ChunkBytes = 4096;
inline constexpr size_t FlushBytes = 1024;
inline constexpr size_t TxLimit = 4096;
inline constexpr size_t TxCapacity = 16384;
inline constexpr int DiscardReads = 64;
}  // namespace LineBuffer

// The descriptors an opened line moves bytes on (the same one for a device or a socket).
struct LineFds {
    int in = -1;
    int out = -1;
    bool owned = false;  // the line closes them at Close
};

// One kind of host line: what only it knows. A kind is made unopened from its wiring
// value (wiring.cpp) and lives as long as its line.
class LineKind {
public:
    virtual ~LineKind() = default;
    virtual std::string_view Name() const = 0;  // "tty", "pty", "stdio", "tcp"
    // What the wiring value names, for tests of the parser (a path, HOST:PORT, ...).
    virtual std::string Target() const = 0;
    // The line takes over standard input and output: the screen and keyboard go to the
    // controlling terminal instead.
    virtual bool TakesStdio() const { return false; }

    // The filter the program talks to in front of line, for a kind that rewrites the
    // byte stream (a protocol spoken over the connection); null: the program talks to
    // the line itself. Made once, before the line opens; it lives as long as the line.
    virtual std::unique_ptr<LineWrapper> MakeFilter(HostLine& line) {
        (void)line;
        return nullptr;
    }

    // Open the line into fds; on failure return why, in a few words. who ("COM1
    // (/dev/ttyS0)", printable) starts any message the kind writes itself. A kind may
    // find that another kind serves what it opened (a device path that is a pty): it
    // puts that one, already open on fds, in next, and the line goes on with it.
    virtual std::string Open(const std::string& who, LineFds& fds, std::unique_ptr<LineKind>& next) = 0;
    // Put back what Open changed (terminal modes, descriptor flags); the line then
    // closes the descriptors it owns.
    virtual void Close() {}

    // What a read of nothing that is not EAGAIN means (n == 0: end of file; else errno
    // in err): read again after the usual backoff, after StatusCacheUs, or the far end
    // is gone.
    enum class EmptyRead { Backoff, Slowly, Gone };
    virtual EmptyRead AfterEmptyRead(ssize_t n, int err) const {
        (void)n, (void)err;
        return EmptyRead::Gone;
    }

    // The bytes of output the host still holds for the far end (a tty's output queue, what
    // a socket has not sent yet); -1: this kind cannot tell.
    virtual long Queued(int fd) const {
        (void)fd;
        return -1;
    }
    // The line's rate in bytes a second where the kind knows it (a tty's speed); 0: not
    // known, the host's queue alone bounds what is ahead of the wire.
    virtual uint32_t BytesPerSecond() const { return 0; }

    // Whether SetWakeCount can work here (decided at Open).
    virtual bool CanSetWakeCount() const { return false; }
    // Have a poll of fd report input only once count bytes are in (1: every byte).
    virtual bool SetWakeCount(int fd, size_t count) {
        (void)fd, (void)count;
        return false;
    }

    // Look at the modem status now (at most every StatusCacheUs); false when that shows
    // the far end is gone.
    virtual bool RefreshStatus(int fd) {
        (void)fd;
        return true;
    }
    // CTS, DSR, RI and DCD while the line lives (ModemLine bits). A line without modem
    // lines reads them as on.
    virtual uint8_t ModemLines() const { return ModemLine::Cts | ModemLine::Dsr | ModemLine::Dcd; }
    virtual void SetModemControl(int fd, bool dtr, bool rts) { (void)fd, (void)dtr, (void)rts; }
};

// How COMn is wired: the value as given and the kind it names (null: it names nothing,
// and error says why).
struct LineWiring {
    std::string value;
    std::unique_ptr<LineKind> kind;
    std::string error;
};

class HostLine : public Line, public Watched {
public:
    // name: "COM1".."COM4", for messages.
    HostLine(std::string name, LineWiring wiring);
    ~HostLine() override;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    void Open() override;
    void Service(uint64_t nowUs) override;
    void Flush() override;
    void Close() override;
    // Drops the line's own buffer and, on a terminal device, the kernel's output queue
    // (a tty's driver would otherwise hold the close for up to its closing wait, 30 s by
    // default, for output that cannot drain). A socket's close does not wait for what
    // its kernel still holds.
    void DiscardOutput() override;
    // Drops the line's own buffer, a terminal device's input queue, and what a socket or
    // pipe holds (read and thrown away, at most DiscardReads chunks, so that a flood cannot
    // hold the program here).
    void DiscardInput() override;

    int Receive() override;
    bool HasInput() override { return rxBegin_ < rxEnd_; }
    bool CanTransmit() override;
    void Transmit(uint8_t byte) override;
    void WaitWritable(uint64_t maxUs) override;

    uint8_t ModemLines() override;
    void SetModemControl(bool dtr, bool rts) override;
    void ExpectInput(size_t bytes) override;
    bool ExpectingInput() const override { return wakeCount_ > 1 && live(); }

    // What the clock's wait watches.
    int ReadFd() override { return HasInput() ? -1 : InputFd(); }
    int WriteFd() override;
    // The clock saw input or a hang-up: read at the next Service (and look at the modem
    // status again after a hang-up or an error).
    void NoteReadable(bool hangUp) override;
    // The clock watched the input and saw nothing arrive up to nowUs: a read now would
    // find nothing, so the next one waits for the usual backoff or for new input. A line
    // that expects input saw only that its expected bytes are not all in: it reads what
    // there is at once, so that a packet cut short is read as it was before the wait.
    void NoteQuiet(uint64_t nowUs) override;
    void NoteWritable(bool hangUp) override;

    // The descriptors while the line is usable (-1: none).
    int InputFd() const { return live() ? fds_.in : -1; }
    int OutputFd() const { return live() ? fds_.out : -1; }
    // The kind serving the line (after Open, the one that took over); null for a wiring
    // value that names nothing.
    const LineKind* Kind() const { return kind_.get(); }
    // The line's rate in bytes a second as its kind found it at the open; 0: not known.
    uint32_t BytesPerSecond() const { return ahead_.BytesPerSecond(); }
    // "COM1 (telnet:host:2000)", printable: how messages about this line start.
    std::string Who() const { return name_ + " (" + Printable(value_) + ")"; }
    // The line is unusable from now on (a filter found the connection is not what the
    // wiring asks for): one line on standard error says why; no carrier, output dropped.
    void Fail(const std::string& why);
    // The filter the kind puts in front of this line (LineKind::MakeFilter); null: none.
    std::unique_ptr<LineWrapper> MakeFilter();

private:
    std::string name_;
    std::string value_;  // as wired, for messages
    std::unique_ptr<LineKind> kind_;
    std::string wiringError_;
    LineFds fds_;
    bool opened_ = false;
    bool failed_ = false;   // could not be opened: no carrier, output dropped
    bool ending_ = false;   // the far end went away (EOF, EPIPE, a pty's hang-up) ...
    uint64_t endAtUs_ = 0;  // ... and the carrier drops at this time
    bool hungUp_ = false;   // the carrier has dropped
    bool closed_ = false;

    // Expected input: the bytes still to come, and the wake count in force for them.
    bool canExpect_ = false;
    size_t expectLeft_ = 0;
    size_t wakeCount_ = 1;
    void SetExpected(size_t bytes);

    uint64_t statusAtUs_ = 0;  // next time the modem status is looked at

    uint8_t rx_[LineBuffer::ChunkBytes] = {};
    size_t rxBegin_ = 0;
    size_t rxEnd_ = 0;
    uint64_t readAgainAtUs_ = 0;
    // The time of the last Service. The UART looks at CTS and the carrier and transmits
    // at every byte; the entry point's clock reading is fresh enough for the status cache
    // and the flush age, and reading the host clock per byte would cost more than the byte.
    uint64_t serviceUs_ = 0;
    uint64_t Now() const { return serviceUs_ != 0 ? serviceUs_ : MonotonicUs(); }

    // What is ahead of the wire, and whether the program may add to it; the line tells it
    // what it writes and, when due, what the host's queue holds.
    WireAhead ahead_;
    void CountQueue(uint64_t nowUs);
    bool AheadRoom();

    uint8_t tx_[LineBuffer::TxCapacity] = {};
    size_t txBegin_ = 0;
    size_t txEnd_ = 0;
    uint64_t txOldestUs_ = 0;

    bool usable() const { return opened_ && !failed_ && !hungUp_; }
    // Usable and the far end not known to be gone: bytes still move.
    bool live() const { return usable() && !ending_; }
    bool OutputPending() const { return txBegin_ < txEnd_; }
    void ReadIn(uint64_t nowUs);
    void RefreshStatus();
    // Write what the host takes now, without waiting.
    void TryWrite();
    void WaitOutput(uint64_t maxUs);
    void HangUp();
    void CheckHangUp(uint64_t nowUs);
};

}  // namespace platform::host
