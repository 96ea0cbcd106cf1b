// The line trace: a file of byte runs and events, and the line that feeds it.
#include "platform/host/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/host/hostutil.h"

namespace platform::host {

// Appends a timed text record of line traffic to a file, giving up the record rather than the line
// when writing fails. Bytes are not written as they come: Byte gathers them, and EndRun turns the
// gathered run into one entry when Byte has to start another or when Event or Flush comes. Event
// and Flush call EndRun before anything else, which keeps entries in order. The first error noted
// sets failed_, after which no further entry is formatted. TracedLine stamps what it notes with
// the time of its last Service, so its times advance only as Service is called.
std::unique_ptr<LineTrace> LineTrace::FromEnvironment(int argc, char** argv, uint64_t startUs) {
    const char* path = std::getenv("KESTREL_TRACE");
    if (path == nullptr || *path == '\0') return nullptr;
    std::unique_ptr<LineTrace> trace = Open(path, startUs);
    if (trace) {
        // The arguments follow the fixed word in their own order, because ReadStart looks for the
        // mode letter and port digit right after it.
        std::string start = "start kestrel";
        for (int i = 1; i < argc; ++i) start += " " + Printable(argv[i]);
        trace->Event(startUs, start);
        trace->Flush();  // a run that never opens a line still shows it was started
    }
    return trace;
}

std::unique_ptr<LineTrace> LineTrace::Open(const std::string& path, uint64_t startUs) {
    // Not blocking at the open, so that a FIFO nobody reads is a message rather than
    // a program that never starts; blocking writes afterwards, so a slow reader loses
    // nothing.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    std::FILE* file = nullptr;
    if (fd >= 0) {
        // Only the one flag is cleared, so O_APPEND stays in force.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        file = fdopen(fd, "a");
        // fdopen takes over the descriptor only when it succeeds; after a failure it is still ours
        // to close.
        if (file == nullptr) close(fd);
    }
    if (file == nullptr) {
        std::fprintf(stderr, "kestrel: KESTREL_TRACE (%s): %s; the line is not traced\n",
                     Printable(path).c_str(), std::strerror(errno));
        std::fflush(stderr);
        return nullptr;
    }
    return std::unique_ptr<LineTrace>(new LineTrace(file, path, startUs));
}

LineTrace::LineTrace(std::FILE* file, std::string path, uint64_t startUs)
    : file_(file), path_(std::move(path)), startUs_(startUs), flushedAtUs_(startUs) {
    // The buffer has to be set before the first write to the stream. It holds 64 KiB, and stdio
    // writes it out by itself when it fills between Ticks.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

LineTrace::~LineTrace() {
    Flush();
    // fclose writes out what is still buffered, so it can be the first call to meet an error.
    if (file_ != nullptr && std::fclose(file_) != 0) NoteWriteError();
    file_ = nullptr;
}

void LineTrace::Stamp(uint64_t atUs) {
    // A time before the start counts as 0; the unsigned difference would wrap to a huge number.
    // 4113702 microseconds print as 4.113702.
    const uint64_t rel = atUs > startUs_ ? atUs - startUs_ : 0;
    std::fprintf(file_, "%" PRIu64 ".%06" PRIu64 " ", rel / 1'000'000, rel % 1'000'000);
}

// The run is dropped even after a failure, so Byte finds an empty buffer again and cannot run past
// its end.
void LineTrace::EndRun() {
    if (runLabel_ == nullptr) return;
    if (!failed_) {
        Stamp(runAtUs_);
        std::fprintf(file_, "%s %zu:", runLabel_, runCount_);
        // Three characters a byte, written as one piece: a trace of a fast line must
        // not cost a formatted print per byte.
        static constexpr char Hex[] = "0123456789abcdef";
        char text[TraceLimits::RunBytes * 3 + 1];
        size_t n = 0;
        for (size_t i = 0; i < runCount_; ++i) {
            text[n++] = ' ';
            text[n++] = Hex[run_[i] >> 4];
            text[n++] = Hex[run_[i] & 0x0F];
        }
        text[n++] = '\n';
        std::fwrite(text, 1, n, file_);
    }
    runLabel_ = nullptr;
    runCount_ = 0;
}

void LineTrace::Byte(uint64_t nowUs, const char* label, uint8_t byte) {
    // Labels are compared by address, not by text, so a caller must pass the same pointer for the
    // same direction. With a first byte at 540123, one at 541122 still joins the run and one at
    // 541123 starts another. After an Event the label is null, so the next byte starts afresh.
    if (runLabel_ != label || runCount_ == TraceLimits::RunBytes ||
        nowUs - runAtUs_ >= TraceLimits::RunSpanUs) {
        EndRun();
        runLabel_ = label;
        runAtUs_ = nowUs;
    }
    run_[runCount_++] = byte;
}

void LineTrace::Event(uint64_t nowUs, const std::string& text) {
    EndRun();
    if (failed_) return;
    Stamp(nowUs);
    std::fputs(text.c_str(), file_);
    std::fputc('\n', file_);
}

void LineTrace::Tick(uint64_t nowUs) {
    // Service calls this each time, but the file is flushed at most once per WriteAgeUs.
    if (nowUs - flushedAtUs_ < TraceLimits::WriteAgeUs) return;
    flushedAtUs_ = nowUs;
    // A run still gathering stays: it may yet grow, and its time is its first byte's.
    if (!failed_ && std::fflush(file_) != 0) NoteWriteError();
}

void LineTrace::Flush() {
    EndRun();
    if (file_ != nullptr && !failed_ && std::fflush(file_) != 0) NoteWriteError();
}

void LineTrace::NoteWriteError() {
    // Later errors stay silent, so the message appears once per trace.
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr, "kestrel: KESTREL_TRACE (%s): %s; the trace stops here\n", Printable(path_).c_str(),
                 std::strerror(errno));
    std::fflush(stderr);
}

// The labels are members built once because LineTrace keeps their pointers. They are made from
// name_, not from the parameter, which has been moved from by then.
TracedLine::TracedLine(std::string name, std::string wiring, Line& inner, LineTrace& trace, uint64_t startUs,
                       std::function<uint32_t()> rate)
    : LineWrapper(inner),
      name_(std::move(name)),
      wiring_(Printable(wiring)),
      rate_(std::move(rate)),
      trace_(trace),
      outLabel_(name_ + "->line"),
      inLabel_("line->" + name_),
      nowUs_(startUs) {}

void TracedLine::Open() {
    trace_.Event(nowUs_, name_ + " open " + wiring_);
    inner().Open();
    // The rate is asked for only after the inner open, when it can be known; no function or a rate
    // of 0 leaves the speed entry out.
    const uint32_t rate = rate_ ? rate_() : 0;
    if (rate > 0) trace_.Event(nowUs_, name_ + " speed " + std::to_string(rate) + " bytes/s");
}

void TracedLine::Service(uint64_t nowUs) {
    // The time is set before the inner line runs, so anything noted meanwhile carries the new
    // reading.
    nowUs_ = nowUs;
    inner().Service(nowUs);
    trace_.Tick(nowUs);
}

void TracedLine::DiscardInput() {
    inner().DiscardInput();
    // The event also ends the current run, so bytes taken before and after the drop stand in
    // separate entries.
    trace_.Event(nowUs_, name_ + " waiting input dropped");
}

void TracedLine::DiscardOutput() {
    inner().DiscardOutput();
    trace_.Event(nowUs_, name_ + " unsent output dropped");
}

void TracedLine::Close() {
    inner().Close();
    trace_.Event(nowUs_, name_ + " closed");
    // The trace itself stays open, since other lines may share it.
    trace_.Flush();
}

void TracedLine::NoteModemLines(uint8_t lines) {
    // The first sample counts both watched lines as changed, so their starting states are recorded
    // even when off.
    const uint8_t changed = seenAny_ ? static_cast<uint8_t>((lines ^ seen_) & Watched) : Watched;
    seen_ = lines;
    seenAny_ = true;
    if ((changed & ModemLine::Dcd) != 0) {
        trace_.Event(nowUs_, name_ + ((lines & ModemLine::Dcd) != 0 ? " carrier on" : " carrier off"));
    }
    if ((changed & ModemLine::Cts) != 0) {
        trace_.Event(nowUs_, name_ + ((lines & ModemLine::Cts) != 0 ? " CTS on" : " CTS off"));
    }
}

}  // namespace platform::host
