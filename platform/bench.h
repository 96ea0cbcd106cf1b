// The test bench: the same virtual PC with a virtual clock, scripted lines, an injected
// keyboard and a screen that tests read as cells.
//
// Principles of operation. Constructing a Bench resets the machine to its power-on
// state and wires it: virtual time starts at 0 and moves only when the program
// pauses (a pause jumps straight to its end, or to the next scheduled input when it
// would wake on input), every COM port has a ScriptedLine with carrier and CTS on, no
// key waits, video mode 3, a 640 KiB heap. Only one Bench lives at a time.
//
// Run(body) runs program code; when the code ends the program (Halt, RunError, the
// exit chain) Run returns the exit code instead of ending the test process.
//
// A ScriptedLine is the far end of the cable as the test plays it: bytes scheduled to
// arrive at chosen virtual times, everything the program transmitted recorded with its
// time, carrier and CTS set by the test, and an optional peer callback that sees each
// transmitted byte and may schedule replies (a scripted sender or receiver).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform {

class ScriptedLine : public Line {
public:
    // Bytes that arrive at virtual time atMs (or now), after those already scheduled.
    void FeedAt(uint64_t atMs, const std::vector<uint8_t>& bytes);
    void Feed(const std::vector<uint8_t>& bytes);
    void Feed(std::initializer_list<uint8_t> bytes) { Feed(std::vector<uint8_t>(bytes)); }
    void FeedText(const std::string& text);
    size_t Pending() const;  // scheduled bytes not yet taken by the UART

    // Everything the program transmitted, in order, with the virtual time in ms.
    std::vector<uint8_t> sent;
    std::vector<uint64_t> sentAtMs;

    bool carrier = true;
    // The carrier drops by itself at this virtual time (a cable pulled mid-wait).
    uint64_t carrierLostAtMs = UINT64_MAX;
    bool cts = true;
    bool dtr = false;
    bool rts = false;
    bool opened = false;
    bool closed = false;         // Close was called at the end of the program
    bool outputDropped = false;  // ... after DiscardOutput (a failed end)
    int inputDiscards = 0;       // times the program dropped what had arrived (DiscardInput)
    bool canTransmit = true;     // false: the host line takes no more (THR empty stays clear)
    int waitWritableCalls = 0;   // times the UART waited for room (a driver spinning on LSR)
    // Called for every byte the program transmits, after it is recorded.
    std::function<void(uint8_t byte)> onTransmit;
    // Called after every pause of the program, with the virtual time in ms: a scripted
    // peer with time limits of its own (a receiver that answers a silent line) acts here.
    std::function<void(uint64_t nowMs)> onPause;
    // What the program last said it expects (ExpectInput), the scheduled bytes not yet
    // taken at that moment, and how often it said so.
    size_t expected = 0;
    size_t pendingAtExpect = 0;
    int expectCalls = 0;

    // Line
    void Open() override;
    int Receive() override;
    bool HasInput() override;
    bool CanTransmit() override { return canTransmit; }
    void WaitWritable(uint64_t) override { ++waitWritableCalls; }
    void Close() override { closed = true; }
    void DiscardOutput() override { outputDropped = true; }
    // The scripted bytes stay: tests script the far end's first bytes before the program
    // takes the port, as from a peer that starts after it.
    void DiscardInput() override { ++inputDiscards; }
    void Transmit(uint8_t byte) override;
    // Carrier (and DSR with it) and CTS as the test sets them; nothing rings.
    uint8_t ModemLines() override;
    void SetModemControl(bool newDtr, bool newRts) override;
    void ExpectInput(size_t bytes) override {
        expected = bytes;
        pendingAtExpect = Pending();
        ++expectCalls;
    }

    // Earliest arrival time of a scheduled byte, in µs; UINT64_MAX when none.
    uint64_t NextArrivalUs() const;

private:
    struct Arrival {
        uint64_t atUs = 0;
        uint8_t byte = 0;
    };
    std::deque<Arrival> arrivals_;
};

class Bench {
public:
    Bench();
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Returns the exit code when the body ended the program, -1 when it returned, and
    // Stalled when the program waited for input that nothing scheduled (a key with no
    // key pressed, a byte on a silent line with no timeout): a hang on the host.
    static constexpr int Stalled = -2;
    int Run(const std::function<void()>& body);

    ScriptedLine& Com(int number);  // 1..4

    uint64_t NowMs() const;
    uint64_t NowUs() const;
    void AdvanceMs(uint64_t ms);  // time passes without the program

    // A key that becomes available at virtual time atMs (default: now).
    void PressKey(char key);
    void PressKeyAt(uint64_t atMs, char key);

    // The screen: 1-based column and row of the 80x25 page.
    uint8_t CharAt(int column, int row) const;
    uint8_t AttrAt(int column, int row) const;
    std::string Row(int row) const;  // 80 characters, code page 437 bytes
    // Characters [column, column + length) of a row.
    std::string Text(int column, int row, int length) const;

    // Everything the console wrote as line output (ConsoleText), as one string.
    std::string consoleText;
    // Every line the program wrote to its error output (ErrorLn), each ended by "\n".
    std::string errorText;
    // The presenter's hooks as the screen saw them: Drawn calls, Present calls (and
    // whether the final one came), Close.
    int drawnCalls = 0;
    int presentCalls = 0;
    bool finalPresent = false;
    bool screenClosed = false;
    // What the screen answers to ScreenAsLines: the bench's screen is drawn unless a test
    // plays a log or a pipe.
    bool screenAsLines = false;
    // Tones in order: hertz (0 for silence) and the virtual time in ms.
    std::vector<std::pair<uint16_t, uint64_t>> tones;
    std::vector<std::string> params;  // set before Run: ParamStr(1..)

    void SetParams(const std::vector<std::string>& values);
};

}  // namespace platform
