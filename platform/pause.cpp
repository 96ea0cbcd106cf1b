// How the program waits: the machine's one policy for pauses (the console's Delay) and
// for the wait for a key (ReadKey). See platform/timing.h for the whole path of a wait
// down to the host, and for the constants.
//
// A pause of 1 ms ends early when a byte reaches a UART, as a CPU halted until the next
// interrupt would; every other pause lasts its whole length. Runs of pauses keep to a
// real-time schedule: when a pause starts within ScheduleSlackUs after the deadline of
// the previous one, its deadline is that deadline plus its own length, so 1024 pauses of
// 1 ms last 1.024 s even though every wait on the host overshoots a little.
//
// A pause waits for input only while some opened UART's receive register is free and no
// key is already waiting, so input nobody takes cannot cut every pause short. Waiting for
// input, it may sleep past its deadline by the stretch the host set (SetPauseStretch):
// whatever arrives still ends it at once, and its run keeps its real-time length, since
// the pauses it slept through then end at once.
#include "platform/internal.h"
#include "platform/timing.h"

namespace platform::detail {
namespace {

struct PauseState {
    uint64_t lastDeadlineUs = 0;
    bool haveDeadline = false;
    // How far the last stretched pause slept past its deadline: the pauses that follow
    // in the same run have already been slept and end at once until the run catches up.
    uint64_t stretchedUs = 0;
    uint64_t lastPresentUs = 0;
};

PauseState pause;
// How much longer a 1 ms pause may sleep on a quiet line, and while a line expects the
// rest of a packet (SetPauseStretch; 0 keeps every pause exact).
uint64_t quietStretchUs = 0;
uint64_t expectingStretchUs = 0;

bool KeyWaiting() {
    Keyboard* k = machine.wiring.keyboard;
    return k && k->KeyWaiting();
}

// Whether any opened line's UART can take a byte now: a pause waits for input only
// then, so a byte nobody reads cannot turn every 1 ms pause into no pause at all.
bool AnyUartCanTake() {
    for (int i = 0; i < ComCount; ++i) {
        if ((machine.openedMask & (1u << i)) && !machine.uarts[i].rbrFull) return true;
    }
    return false;
}

bool AnyLineExpectingInput() {
    for (int i = 0; i < ComCount; ++i) {
        if ((machine.openedMask & (1u << i)) && machine.uarts[i].line->ExpectingInput()) return true;
    }
    return false;
}

}  // namespace

void Pause(uint16_t milliseconds) {
    CheckBreakSignal();
    const uint64_t fedBefore = machine.bytesFed;
    platform::Service();
    FlushLines();
    const bool wakes = milliseconds == 1;
    if (wakes && machine.bytesFed != fedBefore) {
        // A byte reached its UART as the pause began: the pause is over at once. On a
        // fast line this happens for nearly every byte, so the screen is presented only
        // now and then here (enough for the counters to move), and the run of pauses is
        // broken: the next one starts its own schedule.
        pause.haveDeadline = false;
        if (machine.serviceNowUs - pause.lastPresentUs >= Timing::PresentEveryUs) {
            pause.lastPresentUs = machine.serviceNowUs;
            Present();
        }
        return;
    }
    Present();
    Clock* clock = machine.wiring.clock;
    if (!clock) return;
    const uint64_t now = clock->NowUs();
    pause.lastPresentUs = now;
    const uint64_t length = static_cast<uint64_t>(milliseconds) * 1000;
    uint64_t deadline = now + length;
    if (pause.haveDeadline && now >= pause.lastDeadlineUs &&
        now - pause.lastDeadlineUs <= Timing::ScheduleSlackUs + pause.stretchedUs)
        deadline = pause.lastDeadlineUs + length;
    pause.lastDeadlineUs = deadline;
    pause.haveDeadline = true;
    if (now >= deadline) return;  // already slept by a stretched pause before it
    pause.stretchedUs = 0;

    // A key already waiting, or receive registers all full, would wake the pause at
    // once every time: then it lasts its whole length.
    const bool waitForInput = wakes && !KeyWaiting() && AnyUartCanTake();
    const uint64_t stretch = AnyLineExpectingInput() ? expectingStretchUs : quietStretchUs;
    const uint64_t sleepUntil = waitForInput ? deadline + stretch : deadline;
    for (;;) {
        const uint64_t t = clock->NowUs();
        if (t >= sleepUntil) break;
        clock->Wait(sleepUntil, waitForInput);
        TimePassed();
        CheckBreakSignal();
        const uint64_t fed = machine.bytesFed;
        platform::Service();
        if (waitForInput && (machine.bytesFed != fed || KeyWaiting())) break;
    }
    const uint64_t end = clock->NowUs();
    pause.stretchedUs = end > deadline ? end - deadline : 0;
}

void WaitForInput() {
    FlushLines();
    // Without a keyboard this waits forever, yet lines keep moving and a break signal
    // still ends the wait.
    if (Clock* c = machine.wiring.clock) c->Wait(UINT64_MAX, true);
    TimePassed();
}

void ResetPause() { pause = PauseState{}; }

}  // namespace platform::detail

namespace platform {
void SetPauseStretch(uint64_t quietUs, uint64_t expectingUs) {
    detail::quietStretchUs = quietUs;
    detail::expectingStretchUs = expectingUs;
}
}  // namespace platform
