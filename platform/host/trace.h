// The line trace: every byte that crosses a COM port's line, both ways, and every change
// of its carrier and CTS, appended to the file that KESTREL_TRACE names, for finding out
// why a transfer with a real device failed.
//
// Principles of operation. A TracedLine stands in front of any Line and passes every
// call through (a LineWrapper), noting on the way the bytes the program takes (Receive)
// and gives (Transmit) and the carrier and CTS as the UART samples them (ModemLines). It
// is put in front of the lines only when the trace is asked for, so without KESTREL_TRACE
// nothing of this runs at all. It stands in front of any filter of the line (telnet), so
// it shows the bytes as the program sees them. One LineTrace file serves all four ports,
// so their entries keep the order in which things happened.
//
// The format is the one the virtual cable's --log writes, so one reader serves both:
// one line per entry, the seconds since the start to the microsecond, then either a run
// of bytes in one direction or an event:
//
//   0.000000 start kestrel S1 firmware.bin
//   0.000020 COM1 open /dev/ttyUSB0
//   0.000031 COM1 carrier on
//   0.000031 COM1 CTS on
//   0.000031 COM1 speed 11520 bytes/s
//   0.540123 line->COM1 1: 57
//   0.540410 COM1->line 134: 16 01 01 fe ...
//   4.113702 COM1 closed
//
// The speed entry comes after the open where the line knows its rate (a tty's speed and
// character format, a pty whose speed was set), in bytes a second; a reader that does
// not know it takes it for one more event. COM1->line is what the program sent,
// line->COM1 what it took in (the cable writes
// A->B and B->A). Bytes of one direction are gathered into one entry until the
// direction changes, another entry comes between, the entry holds RunBytes, or a
// byte comes RunSpanUs after the entry's first, so every byte's time is known to the
// millisecond. Times come from the clock reading of the line's last Service, as fresh
// as the machine's own. The file is written through a buffer, pushed to the system at
// least every WriteAgeUs and at the end.
//
// A trace that cannot be written is said once on standard error, at the start when
// the file cannot be opened, and the program runs on without it: a trace is never a
// reason for a transfer to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/host/line_wrapper.h"
#include "platform/machine.h"

namespace platform::host {

namespace TraceLimits {
inline constexpr size_t RunBytes = 256;  // a 128-byte packet with its framing in one entry
inline constexpr uint64_t RunSpanUs = 1000;
inline constexpr uint64_t WriteAgeUs = 1'000'000;
}  // namespace TraceLimits

class LineTrace {
public:
    // The trace that KESTREL_TRACE asks for, its start entry naming the run's command
    // line; nullptr when it is unset or empty, or (after one line on standard error)
    // when the file cannot be opened for appending.
    static std::unique_ptr<LineTrace> FromEnvironment(int argc, char** argv, uint64_t startUs);
    // The trace appended to path, times counted from startUs; nullptr (after one line
    // on standard error) when the file cannot be opened for appending.
    static std::unique_ptr<LineTrace> Open(const std::string& path, uint64_t startUs);
    ~LineTrace();
    LineTrace(const LineTrace&) = delete;
    LineTrace& operator=(const LineTrace&) = delete;

    // One byte in the direction named by label (a string that lives as long as the trace).
    void Byte(uint64_t nowUs, const char* label, uint8_t byte);
    // One event line: "text" after the time.
    void Event(uint64_t nowUs, const std::string& text);
    // Let the system have what is written once it has waited WriteAgeUs.
    void Tick(uint64_t nowUs);
    // Everything to the system now.
    void Flush();

private:
    LineTrace(std::FILE* file, std::string path, uint64_t startUs);
    void EndRun();
    void Stamp(uint64_t atUs);
    void NoteWriteError();

    std::FILE* file_ = nullptr;
    std::string path_;
    uint64_t startUs_ = 0;
    uint64_t flushedAtUs_ = 0;
    bool failed_ = false;

    const char* runLabel_ = nullptr;  // the direction of the bytes gathered, none when null
    uint64_t runAtUs_ = 0;
    size_t runCount_ = 0;
    uint8_t run_[TraceLimits::RunBytes] = {};
};

class TracedLine : public LineWrapper {
public:
    // name: "COM1".."COM4"; wiring: the line's wiring value, for the open entry; rate:
    // the line's rate in bytes a second once it is open (0: not known), for the speed
    // entry. inner and trace outlive this line.
    TracedLine(std::string name, std::string wiring, Line& inner, LineTrace& trace, uint64_t startUs,
               std::function<uint32_t()> rate = nullptr);

    void Open() override;
    void Service(uint64_t nowUs) override;
    void Close() override;
    void DiscardOutput() override;
    void DiscardInput() override;

    int Receive() override {
        const int byte = inner().Receive();
        if (byte >= 0) trace_.Byte(nowUs_, inLabel_.c_str(), static_cast<uint8_t>(byte));
        return byte;
    }
    void Transmit(uint8_t byte) override {
        trace_.Byte(nowUs_, outLabel_.c_str(), byte);
        inner().Transmit(byte);
    }
    uint8_t ModemLines() override {
        const uint8_t lines = inner().ModemLines();
        if (((lines ^ seen_) & Watched) != 0 || !seenAny_) NoteModemLines(lines);
        return lines;
    }

private:
    static constexpr uint8_t Watched = ModemLine::Dcd | ModemLine::Cts;
    void NoteModemLines(uint8_t lines);

    std::string name_;
    std::string wiring_;
    std::function<uint32_t()> rate_;
    LineTrace& trace_;
    std::string outLabel_;  // "COM1->line"
    std::string inLabel_;   // "line->COM1"
    uint64_t nowUs_ = 0;
    uint8_t seen_ = 0;
    bool seenAny_ = false;
};

}  // namespace platform::host
