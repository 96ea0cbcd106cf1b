// The test bench: virtual clock, scripted lines, injected keys, a screen that records.
//
// Time moves only when the program pauses: a Wait jumps to its deadline, or, when it
// may wake on input, to the next scheduled byte on an opened line or the next key. A
// wait that could only end by input when none is scheduled ("forever") means the
// program would hang: the bench ends the run (Run returns BenchStalled) instead of
// hanging the test.
#include "platform/bench.h"

#include <algorithm>
#include <cstdio>

#include "platform/internal.h"

namespace platform {

namespace {

// How the end of the program reaches Run: thrown by the bench's Wiring::end and by a
// wait that can never end, caught only in Run.
struct ProgramEnded {
    int code = 0;
};
struct ProgramStalled {};

class BenchClock : public Clock {
public:
    uint64_t now = 0;
    const ScriptedLine* lines[4] = {nullptr, nullptr, nullptr, nullptr};
    const std::deque<std::pair<uint64_t, uint8_t>>* keys = nullptr;

    uint64_t NowUs() override { return now; }
    void Wait(uint64_t untilUs, bool wakeOnInput) override {
        if (PendingBreakSignal.load() != 0) return;
        uint64_t target = untilUs;
        if (wakeOnInput) {
            for (int i = 0; i < 4; ++i) {
                if (!(detail::machine.openedMask & (1u << i))) continue;
                uint64_t at = lines[i]->NextArrivalUs();
                // Input already there did not wake the program; only new input can.
                if (at > now) target = std::min(target, at);
            }
            for (const auto& key : *keys) {
                if (key.first > now) {
                    target = std::min(target, key.first);
                    break;
                }
            }
        }
        if (target == UINT64_MAX) throw ProgramStalled{};
        now = std::max(now, target);
        for (const ScriptedLine* line : lines) {
            if (line != nullptr && line->onPause) line->onPause(now / 1000);
        }
    }
};

class BenchKeyboard : public Keyboard {
public:
    const BenchClock* clock = nullptr;
    std::deque<std::pair<uint64_t, uint8_t>> keys;  // (virtual µs, key), in time order

    bool KeyWaiting() override { return !keys.empty() && keys.front().first <= clock->now; }
    uint8_t TakeKey() override {
        uint8_t k = keys.front().second;
        keys.pop_front();
        return k;
    }
};

class BenchScreen : public Screen {
public:
    Bench* bench = nullptr;
    const BenchClock* clock = nullptr;
    void ConsoleText(std::string_view text) override { bench->consoleText.append(text); }
    void Drawn() override { ++bench->drawnCalls; }
    void Present(bool final) override {
        ++bench->presentCalls;
        if (final) bench->finalPresent = true;
    }
    void Close() override { bench->screenClosed = true; }
    bool AsLines() override { return bench->screenAsLines; }
    void Tone(uint16_t hertz) override { bench->tones.emplace_back(hertz, clock->now / 1000); }
};

struct BenchParts {
    BenchClock clock;
    BenchKeyboard keyboard;
    BenchScreen screen;
    ScriptedLine lines[4];
};

BenchParts* parts = nullptr;

[[noreturn]] void EndOnBench(int exitCode, bool) { throw ProgramEnded{exitCode}; }

uint64_t BenchNowUs() { return parts ? parts->clock.now : 0; }

}  // namespace

// ScriptedLine

void ScriptedLine::FeedAt(uint64_t atMs, const std::vector<uint8_t>& bytes) {
    uint64_t at = std::max(atMs * 1000, BenchNowUs());
    if (!arrivals_.empty()) at = std::max(at, arrivals_.back().atUs);
    for (uint8_t b : bytes) arrivals_.push_back(Arrival{at, b});
}

uint8_t ScriptedLine::ModemLines() {
    const bool dcd = carrier && BenchNowUs() / 1000 < carrierLostAtMs;
    return static_cast<uint8_t>((dcd ? ModemLine::Dcd | ModemLine::Dsr : 0) | (cts ? ModemLine::Cts : 0));
}

void ScriptedLine::Feed(const std::vector<uint8_t>& bytes) { FeedAt(BenchNowUs() / 1000, bytes); }

void ScriptedLine::FeedText(const std::string& text) { Feed(std::vector<uint8_t>(text.begin(), text.end())); }

size_t ScriptedLine::Pending() const { return arrivals_.size(); }

void ScriptedLine::Open() { opened = true; }

int ScriptedLine::Receive() {
    if (arrivals_.empty() || arrivals_.front().atUs > BenchNowUs()) return -1;
    uint8_t b = arrivals_.front().byte;
    arrivals_.pop_front();
    return b;
}

bool ScriptedLine::HasInput() { return !arrivals_.empty() && arrivals_.front().atUs <= BenchNowUs(); }

void ScriptedLine::Transmit(uint8_t byte) {
    sent.push_back(byte);
    sentAtMs.push_back(BenchNowUs() / 1000);
    if (onTransmit) onTransmit(byte);
}

void ScriptedLine::SetModemControl(bool newDtr, bool newRts) {
    dtr = newDtr;
    rts = newRts;
}

uint64_t ScriptedLine::NextArrivalUs() const {
    return arrivals_.empty() ? UINT64_MAX : arrivals_.front().atUs;
}

// Bench

Bench::Bench() {
    delete parts;
    parts = new BenchParts;
    parts->keyboard.clock = &parts->clock;
    parts->screen.bench = this;
    parts->screen.clock = &parts->clock;
    parts->clock.keys = &parts->keyboard.keys;
    Wiring w;
    w.clock = &parts->clock;
    for (int i = 0; i < 4; ++i) {
        w.com[i] = &parts->lines[i];
        parts->clock.lines[i] = &parts->lines[i];
    }
    w.keyboard = &parts->keyboard;
    w.screen = &parts->screen;
    w.end = EndOnBench;
    w.errorLine = [](std::string_view line) {
        parts->screen.bench->errorText.append(line);
        parts->screen.bench->errorText += '\n';
    };
    Install(w);
    ResetMachine();
}

Bench::~Bench() {
    Install(Wiring{});
    ResetMachine();
    delete parts;
    parts = nullptr;
}

int Bench::Run(const std::function<void()>& body) {
    std::vector<const char*> argv;
    for (const auto& p : params) argv.push_back(p.c_str());
    platform::SetParams(static_cast<int>(argv.size()), argv.data());
    try {
        body();
        return -1;
    } catch (const ProgramEnded& end) {
        return end.code;
    } catch (const ProgramStalled&) {
        std::fprintf(stderr, "bench: the program waits for input that is never coming\n");
        return Stalled;
    }
}

ScriptedLine& Bench::Com(int number) { return parts->lines[number - 1]; }

uint64_t Bench::NowMs() const { return parts->clock.now / 1000; }
uint64_t Bench::NowUs() const { return parts->clock.now; }
void Bench::AdvanceMs(uint64_t ms) { parts->clock.now += ms * 1000; }

void Bench::PressKey(char key) { PressKeyAt(NowMs(), key); }

void Bench::PressKeyAt(uint64_t atMs, char key) {
    auto& keys = parts->keyboard.keys;
    uint64_t at = std::max(atMs * 1000, parts->clock.now);
    // Keep the queue in time order; keys at the same time stay in the order given.
    auto pos =
        std::upper_bound(keys.begin(), keys.end(), at, [](uint64_t t, const auto& k) { return t < k.first; });
    keys.insert(pos, {at, static_cast<uint8_t>(key)});
}

uint8_t Bench::CharAt(int column, int row) const {
    return VideoPage()[((row - 1) * ScreenCols + (column - 1)) * 2];
}

uint8_t Bench::AttrAt(int column, int row) const {
    return VideoPage()[((row - 1) * ScreenCols + (column - 1)) * 2 + 1];
}

std::string Bench::Row(int row) const { return Text(1, row, ScreenCols); }

std::string Bench::Text(int column, int row, int length) const {
    std::string s;
    for (int c = column; c < column + length && c <= ScreenCols; ++c)
        s.push_back(static_cast<char>(CharAt(c, row)));
    return s;
}

void Bench::SetParams(const std::vector<std::string>& values) { params = values; }

}  // namespace platform
