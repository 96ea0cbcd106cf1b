// The virtual PC's screen and keyboard on this machine's terminal.
//
// Principles of operation (screen). Until the program draws, its line output goes out as
// ordinary lines (code page 437 as UTF-8). A Drawn (a cursor placed, a small window set,
// a write into video memory) arms the presenter: it takes a snapshot of video memory and
// notes where the cursor was put. Drawing has begun once video memory differs from the
// snapshot, or once text is written anywhere but where line output left the cursor (the
// window unit draws its frame with ordinary writes after placing the cursor). A cursor
// put back where line output left it, followed by text, is line output going on.
// When drawing begins the presenter decides, once for the run, how to show it:
//   - full: the output is a terminal of which this process is in the foreground, TERM is
//     set and not dumb, it has at least 80x25 cells and DirectVideo is on. The 80x25 page
//     goes onto the alternate screen, cursor hidden, and is redrawn from the differences
//     (RenderFrame) at most 20 times a second, and at the final Present.
//   - plain: anything else (a log, a pipe, TERM=dumb, a small window, /B). Changed rows are
//     printed as plain lines (PlainRows).
// When video memory equals the snapshot again (checked at Drawn, Present and ConsoleText),
// drawing ends: the alternate screen is left, the cursor shown, and later line output
// continues on the normal screen, which is as it was. If the program ends while still
// drawing, the rows that differ from the snapshot are printed as plain lines after the
// alternate screen is left, so that its last words are not lost with it.
//
// A failed write to the terminal is a fatal run-time error (ConsoleWriteFailed), raised
// once, from the program's own calls, never from the final presentation.
//
// Keyboard. The terminal in raw mode (KeyboardRawMode), read at most once a millisecond
// into a small buffer, restored at Close and, as a last resort, by RestoreTerminals.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/host/render.h"
#include "platform/machine.h"
#include "platform/timing.h"

namespace platform::host {

struct TerminalSetup {
    int fd = -1;              // where the screen goes
    bool isTerminal = false;  // fd is a terminal
    bool termUsable = false;  // TERM is set and not "dumb"
};

// How the screen's fd looks from here: a terminal, and whether TERM allows drawing.
TerminalSetup DescribeTerminal(int fd);

class TerminalScreen : public Screen {
public:
    explicit TerminalScreen(TerminalSetup setup);
    // The machine is reset: line output starts at the cursor as it stands now.
    void Start();
    ~TerminalScreen() override = default;

    void ConsoleText(std::string_view text) override;
    void Drawn() override;
    void Present(bool final) override;
    void Overwriting() override;
    bool AsLines() override;
    void Tone(uint16_t hertz) override;
    void Close() override;

    // The keyboard shares the terminal: it is put back when the screen is.
    void AttachKeyboard(class HostKeyboard* keyboard) { keyboard_ = keyboard; }

    // The terminal changed size (SIGWINCH): redraw the whole page at the next Present.
    static std::atomic<bool> Resized;

private:
    enum class Mode { Undecided, Full, Plain };
    enum class State { Lines, Armed, Drawing };

    TerminalSetup setup_;
    class HostKeyboard* keyboard_ = nullptr;
    Mode mode_ = Mode::Undecided;
    State state_ = State::Lines;
    int lineCol_ = 0;  // where line output left the cursor
    int lineRow_ = 0;
    int drawnCol_ = 0;  // where the last Drawn left it
    int drawnRow_ = 0;
    bool closed_ = false;
    bool failed_ = false;
    bool inFinal_ = false;
    bool toneOn_ = false;
    bool shownMono_ = false;
    Frame snapshot_{};
    Frame shown_{};
    PlainRows plain_{};
    uint64_t lastPresentUs_ = 0;
    std::string out_;

    bool BackAsBefore() const;
    void DecideMode();
    void Arm();
    void Begin();
    void Leave();
    void PrintLines(const std::vector<std::string>& lines);
    void Emit();  // write out_ to the terminal
};

class HostKeyboard : public Keyboard, public Watched {
public:
    // Puts the terminal on fd into raw mode; closes fd at Close when owned.
    HostKeyboard(int fd, bool owned);
    ~HostKeyboard() override;
    HostKeyboard(const HostKeyboard&) = delete;
    HostKeyboard& operator=(const HostKeyboard&) = delete;

    bool KeyWaiting() override;
    uint8_t TakeKey() override;
    // Put the terminal's mode back (no more keys are read); Close also lets go of it.
    void Restore();
    void Close();

    // For the clock's wait: the fd to poll for a key (-1: do not), and a wake seen on it.
    // A terminal that hung up (with SIGHUP ignored) has no more keys.
    int ReadFd() override { return (alive_ && armed_ && begin_ == end_) ? fd_ : -1; }
    void NoteReadable(bool hangUp) override {
        if (hangUp) {
            alive_ = false;
            return;
        }
        armed_ = false;  // wake once per arrival; the next read arms it again
        nextReadUs_ = 0;
    }

private:
    int fd_ = -1;
    bool owned_ = false;
    bool raw_ = false;
    bool alive_ = true;
    bool armed_ = true;
    termios saved_{};
    int restoreSlot_ = -1;
    uint64_t nextReadUs_ = 0;
    uint8_t buf_[64] = {};
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace platform::host
