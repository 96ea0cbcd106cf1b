// The virtual PC's insides, as its wiring sees them: what stands behind each COM port,
// the clock, the keyboard and the screen. The program never includes this header; the
// host wiring (platform/host/) and the test bench (platform/bench.h) do.
//
// Principles of operation. The machine is one global instance. Install() plugs in the
// devices; ResetMachine() puts it in its power-on state (every vector on the BIOS's
// default handler, 8259 mask 0xB8, UARTs with IER 0 and MCR 0, video mode 3, the
// console window the whole screen, heap empty, exit chain empty).
//
// Entry points. Every port access, delay, keyboard poll, memory access to video or
// BIOS data and EnableInterrupts calls Service(): it lets each opened line move bytes
// (Line::Service, at every fourth entry point and at the first after a wait), feeds a
// line's next byte into its UART while the UART's receive register is free, and then
// delivers pending interrupts as ports.h describes. A byte the UART has not taken stays
// in the line (the host line's own buffer), so nothing is lost while the program is
// busy. One entry point moves at most one byte per line, so the driver's ring fills no
// faster than the program's receive path takes bytes out. Service never runs an
// interrupt handler inside another one: requests raised while a handler runs are taken
// after it returns (at most 16 handler runs per entry point).
//
// Time. One clock serves delays, timeouts and the BIOS tick count. Pauses call
// Clock::Wait; a 1 ms pause wakes early when a line has a byte for its UART. It asks
// Wait to wake on input only while some opened UART's receive register is free and no
// key is already waiting, so input nobody takes cannot cut every pause short.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowUs() = 0;
    // Return at untilUs, or earlier once any line or the keyboard has input when
    // wakeOnInput is set. Also returns early when a break signal is pending.
    virtual void Wait(uint64_t untilUs, bool wakeOnInput) = 0;
};

// The modem lines a cable's far end drives, in the bit positions of the UART's modem
// status register.
namespace ModemLine {
inline constexpr uint8_t Cts = 0x10;
inline constexpr uint8_t Dsr = 0x20;
inline constexpr uint8_t Ri = 0x40;
inline constexpr uint8_t Dcd = 0x80;
}  // namespace ModemLine

// The far end of a COM port's cable.
class Line {
public:
    virtual ~Line() = default;
    // Called once, when the program first touches the UART at this COM base. A line
    // that cannot be opened reports why (one line on standard error) and then reads as
    // a line without carrier.
    virtual void Open() {}
    // Called at every fourth entry point and after every wait while the line is open
    // (the pace at which the clock is read): move bytes to and from the host in
    // chunks, notice hang-ups. Must be cheap when there is nothing to do.
    virtual void Service(uint64_t nowUs) { (void)nowUs; }
    // Push all buffered output to the host now (at pauses and at exit).
    virtual void Flush() {}
    // Called once at every end of the program, after the exit chain: put the host line
    // back as it was found. What the line still holds for the far end goes out first.
    virtual void Close() {}
    // Drop what has arrived from the far end and not been taken (the port's take-over
    // settles the line: what came before and during it is not for the program).
    virtual void DiscardInput() {}
    // Called before Close when the program ends with a failure (an exit code other than
    // 0, a run-time error): drop what the line holds for the far end and has not sent, so
    // that output that cannot drain (a flow-controlled or stalled line) does not hold the
    // end of the run. A successful end never calls it: its output drains.
    virtual void DiscardOutput() {}

    // The next byte from the far end, taken; -1 while none has arrived.
    virtual int Receive() = 0;
    // Whether a byte is there for Receive, without taking it.
    virtual bool HasInput() = 0;
    // Room for another byte; false keeps the UART's THR-empty bit clear.
    virtual bool CanTransmit() = 0;
    virtual void Transmit(uint8_t byte) = 0;
    // Wait up to maxUs for room to transmit (the host polls for writability), so that
    // a driver spinning on THR empty yields the processor.
    virtual void WaitWritable(uint64_t maxUs) { (void)maxUs; }

    // CTS, DSR, RI and DCD as they are now (ModemLine bits). The UART samples them at
    // every read of its modem status register, a few times for every byte a polling
    // driver sends, so this must be cheap.
    virtual uint8_t ModemLines() = 0;
    bool Carrier() { return (ModemLines() & ModemLine::Dcd) != 0; }
    bool Cts() { return (ModemLines() & ModemLine::Cts) != 0; }
    bool Dsr() { return (ModemLines() & ModemLine::Dsr) != 0; }
    bool Ri() { return (ModemLines() & ModemLine::Ri) != 0; }
    // MCR's DTR and RTS, passed on to the host line's modem lines where it has them.
    virtual void SetModemControl(bool dtr, bool rts) { (void)dtr, (void)rts; }
    // The program will take this many more bytes from the line before it answers
    // anything (the rest of a packet); 0 withdraws it, and so does taking them. A host
    // line that can may have the system wake its waits once for all of them instead of
    // once a byte, while the waits stay on the watch for keys, signals and a hang-up.
    virtual void ExpectInput(size_t bytes) { (void)bytes; }
    // An expectation holds back the wake for single bytes: pauses may sleep longer.
    virtual bool ExpectingInput() const { return false; }
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual bool KeyWaiting() = 0;
    virtual uint8_t TakeKey() = 0;  // only called when KeyWaiting
};

// Where the screen goes. Video memory (VideoPage) is the truth; these calls tell the
// presenter when to look.
class Screen {
public:
    virtual ~Screen() = default;
    // The console wrote these characters (code page 437) with Write/WriteLn while its
    // window was the whole screen. "\r\n" ends a line. A presenter in line mode prints
    // them as they are; one that is drawing the screen ignores them once it has
    // checked whether the screen is back as it was before the drawing began.
    virtual void ConsoleText(std::string_view text) = 0;
    // Something was drawn other than by line output: a cursor placed, a text window set
    // smaller than the screen, a write into video memory.
    virtual void Drawn() = 0;
    // A pause, a keyboard poll, or the end of the program (final): present the screen
    // if it changed (rate-limited by the presenter, except when final).
    virtual void Present(bool final) = 0;
    // A block move is about to overwrite video memory (a window being closed puts back
    // the screen it covered): a presenter that prints the screen's changes as lines
    // takes its last look at what is shown now, so the last messages are not lost.
    virtual void Overwriting() {}
    // Whether drawing is shown as plain lines, the rows that changed printed one by one (a
    // log, a pipe, TERM=dumb, /B), rather than as the screen; decided once for the run.
    virtual bool AsLines() { return false; }
    virtual void Tone(uint16_t hertz) = 0;  // 0: silence
    // Called once at every end of the program, after the exit chain and the final
    // Present: hand the terminal back as it was found.
    virtual void Close() {}
};

struct Wiring {
    Clock* clock = nullptr;
    Line* com[4] = {nullptr, nullptr, nullptr, nullptr};
    Keyboard* keyboard = nullptr;  // null: no key is ever pressed
    Screen* screen = nullptr;      // null: nothing is shown
    // Ends the process (host) or unwinds to the bench (tests). Called after the exit
    // chain, the final Present and the Close of the screen and the lines. It must not
    // return (the caller ends the process if it does); clang takes no [[noreturn]] on a
    // pointer.
    void (*end)(int exitCode, bool runError) = nullptr;
    // The program's error output (standard error on the host); null: nowhere.
    void (*errorLine)(std::string_view line) = nullptr;
    // The program's environment (the host's); null: an empty one.
    const char* (*environment)(const char* name) = nullptr;
};

void Install(const Wiring& wiring);
void ResetMachine();

// Let lines move bytes, feed UARTs, take pending interrupts (see above).
void Service();

// Set by a signal handler of the host; noticed at the next wait or poll, which then
// raises RunError(RunErrorCodes::UserBreak), or for the first SIGINT puts a Ctrl-C key in
// front of the keyboard's (a second SIGINT ends the run too).
extern std::atomic<int> PendingBreakSignal;
// What a host's signal handler calls (it only touches PendingBreakSignal, so it is safe
// there): a SIGINT while another one is still pending becomes RepeatedInterrupt, so two
// that come before the program looked are two, not one; a SIGTERM or SIGHUP pending is
// never replaced by a SIGINT.
void NoteBreakSignal(int sig);
inline constexpr int RepeatedInterrupt = 1000;

// Program parameters (argv[1..]).
void SetParams(int count, const char* const* values);

// The screen as video memory holds it: 80x25 cells, character then attribute, at the
// segment for the current video mode.
const uint8_t* VideoPage();
inline constexpr int ScreenCols = 80;
inline constexpr int ScreenRows = 25;
uint8_t VideoMode();
void SetVideoMode(uint8_t mode);  // the BIOS data byte, as the adapter reports it
int CursorColumn();               // 0-based screen coordinates
int CursorRow();

// A 1 ms pause that waits for input on a quiet line may sleep up to quietUs longer
// (0, the power-on value, keeps every pause exact): input still ends it at once, and a
// run of pauses keeps its real-time length, since the pauses it slept through then end
// at once. The host sets it so that a program waiting on a silent line wakes about a
// hundred times a second instead of a thousand; the bench leaves it at 0. While a line
// expects input (Line::ExpectInput), expectingUs is the limit: those bytes, not the clock,
// are what should end the pause. The values are in platform/timing.h.
void SetPauseStretch(uint64_t quietUs, uint64_t expectingUs);

// Heap limit (largest block the heap can give); tests lower it.
void SetHeapLimit(size_t bytes);

// Fault injection for files (tests): bytes that can still be written before the disk
// is full (-1: no limit), and a result code that the next operation of a kind fails with.
void SetDiskFree(int64_t bytes);
enum class FileOp { Open, Create, Size, Seek, Read, Write, Close, Erase, TextWrite };
void FailNext(FileOp op, uint16_t resultCode);
// How many BlockRead calls have been made since the reset (tests count disk reads).
uint64_t BlockReadCalls();

// The UART's registers as the hardware holds them, for tests and traces.
struct UartState {
    uint8_t ier = 0, lcr = 0, mcr = 0, scratch = 0, dll = 0x0C, dlm = 0;
    bool rbrFull = false;
    uint8_t rbr = 0;
};
UartState UartAt(int com);  // com 1..4
uint8_t PicMask();
uint8_t PicInService();

// Port-access trace.
struct PortAccess {
    bool write = false;
    uint16_t address = 0;
    uint8_t value = 0;
    friend bool operator==(const PortAccess&, const PortAccess&) = default;
};
void StartPortTrace();
void StopPortTrace();
const std::vector<PortAccess>& PortTrace();

}  // namespace platform
