// The sender's wait on a closed window: wait steps that end as soon as replies come,
// the ack timeout, and in windowed mode asking again once the line has stayed quiet for a
// few round trips (the rules of the answers are protocol/reply_tracking.h).
#include "protocol/window_wait.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "display/status.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "protocol/reply_reader.h"
#include "protocol/reply_tracking.h"
#include "protocol/send_blocks.h"
#include "protocol/send_limits.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

using namespace sender_parts;

namespace {

// One wait step on a closed window: up to 10 quiet milliseconds, but no longer than it
// takes replies to arrive. Once replies have been taken the window may be open, and the
// next packet should go out at once rather than after the line has been quiet a while.
// True when something arrived.
bool WaitStep() {
    SendState& s = Sending;
    for (int quiet = 0; quiet < SendLimits::WaitStepQuietMs;) {
        const bool replies = RxReady;
        PollAcks(0);
        if (replies || s.Aborted || !CarrierOn()) return replies;
        Delay(1);  // ends early when a byte arrives
        ++quiet;
    }
    return false;
}

// The window is closed while more blocks are outstanding than it allows, and, once
// every block has been sent, while the receiver is not known to hold them all: a claim
// that ends the file must be confirmed (by the receiver's next reply) first.
bool WindowClosed() {
    const SendState& s = Sending;
    if (s.Window.LastSent - s.Window.LastAcked > s.WindowFree) return true;
    return s.Window.LastAcked >= s.TotalBlocks && s.Window.SureAcked < s.TotalBlocks;
}

// Quiet ticks on a closed window that make the sender ask again: a few round trips, at
// least about half a second, three seconds while none was measured; each round without
// an acknowledgement doubles it, up to the ack timeout.
uint32_t ProbeQuietTicks() {
    const SendState& s = Sending;
    uint32_t ticks = s.Timing.RoundTripKnown ? SendLimits::ProbeFloorTicks + 2 * s.Timing.RoundTripTicks
                                             : SendLimits::FirstProbeTicks;
    for (int16_t n = 0; n < s.Timing.ProbeRounds && ticks < SendLimits::AckTimeoutTicks; ++n) ticks *= 2;
    return std::min(ticks, SendLimits::AckTimeoutTicks);
}

// Quiet ticks after the copies by which every answer to them has come.
uint32_t SettleTicks() { return SendLimits::SettleFloorTicks + 2 * Sending.Timing.RoundTripTicks; }

// Asks again: the oldest block the receiver is not known to hold, as several copies,
// fewer once an answer has settled it. One error for the round. False when the send
// must go to its ending.
bool ProbeRound() {
    SendState& s = Sending;
    SendField(SendFields::LastError, "Timeout for ack.");
    CountErrorShown();
    ++s.Timing.ProbeRounds;
    StartProbe(s.Window, s.Timing.Probe);
    const int32_t block = s.Timing.Probe.Block;
    const int32_t sent = s.Window.LastSent;
    for (int n = 0; n < ProbeCopies && s.Window.SureAcked < block && s.Window.LastSent == sent; ++n) {
        if (!SendBlocks(block, 1)) return false;
    }
    return true;
}

// The line is quiet after a probe's copies: what their answers say.
void SettleProbe() {
    SendState& s = Sending;
    const bool held = ProbeSettles(s.Window, s.Timing.Probe);
    if (held) ShowAcked(true);
    NumText = RightAligned(s.Window.LastSent, 4);
    WriteStatusLine(FieldLine(SendFields::Sent), NumText);
}

// The plain modes: a stray byte followed by a little quiet is taken as the NAK it most
// likely was. Quiet is counted in the wait steps that saw nothing.
void TakeStrayIfQuiet(bool arrived) {
    if (!Stray.Pending) return;
    if (arrived) {
        Stray.QuietMs = 0;
        return;
    }
    Stray.QuietMs += SendLimits::WaitStepQuietMs;
    const uint32_t roundTripMs = Sending.Timing.RoundTripTicks * 100'000 / TicksPer100s;
    if (Stray.QuietMs < SendLimits::StrayQuietMs + 2 * roundTripMs) return;
    Stray = {};
    TakePlainNak();
}

enum class Quiet { Waiting, Probed, Ending };

// Windowed mode, a closed window on a quiet line: settle a probe, or start one.
Quiet AskAgainIfQuiet(uint32_t& quietStart) {
    const SendState& s = Sending;
    const uint32_t quiet = BiosTicks() - quietStart;
    if (s.Timing.Probe.Active) {
        if (quiet >= SettleTicks()) SettleProbe();
        return Quiet::Waiting;
    }
    if (quiet < ProbeQuietTicks()) return Quiet::Waiting;
    const bool going = ProbeRound();
    quietStart = BiosTicks();
    return going ? Quiet::Probed : Quiet::Ending;
}

// The Window line on the first step of a wait: "n Closed.", once for a run of waits that
// end at their first step.
void ShowClosed(uint32_t steps) {
    SendState& s = Sending;
    if (steps == 1 && !s.ClosedShown) {
        NumText = std::to_string(static_cast<uint8_t>(s.WindowFree + 1));
        NumText += " Closed.";
        WriteStatusLine(FieldLine(SendFields::Window), NumText);
        s.ClosedShown = true;
    } else if (steps > 1) {
        s.ClosedShown = false;
    }
}

}  // namespace

WaitResult sender_parts::WaitForWindow() {
    TransferState& t = Transfer;
    SendState& s = Sending;
    uint32_t steps = 0;
    uint32_t waitStart = BiosTicks();
    uint32_t quietStart = waitStart;
    while (WindowClosed() && s.ErrorCount <= MaxErrors) {
        ShowClosed(++steps);
        // A receiver that holds us with XOFF is not quiet.
        const bool arrived = WaitStep();
        if (arrived || s.XoffHeld) quietStart = BiosTicks();
        if (!Transfer.WindowedMode) TakeStrayIfQuiet(arrived);
        if (!CarrierOn()) {
            t.TransferFailed = true;
            return WaitResult::Ending;
        }
        if (s.Aborted) return WaitResult::Ending;
        if (CancelTyped()) return WaitResult::Ending;
        if (t.WindowedMode && WindowClosed()) {
            // A probe is the timeout's question asked sooner; the timeout proper is left
            // for a line that never falls quiet.
            const Quiet q = AskAgainIfQuiet(quietStart);
            if (q == Quiet::Ending) return WaitResult::Ending;
            if (q == Quiet::Probed) waitStart = BiosTicks();
        }
        // A reply taken in this very step that opened the window is no timeout.
        if (BiosTicks() - waitStart >= SendLimits::AckTimeoutTicks && WindowClosed()) {
            // No reply for about 24 seconds: count it and send again everything after
            // the last acknowledged block, then wait afresh. Every timeout is one
            // error, so a receiver that has gone silent ends the send.
            SendField(SendFields::LastError, "Timeout for ack.");
            CountError();
            s.Window.LastSent = s.Window.LastAcked;
            steps = 0;
            waitStart = BiosTicks();
        }
        if (!WindowClosed()) {
            NumText = std::to_string(static_cast<uint8_t>(s.WindowFree + 1));
            WriteStatusLine(FieldLine(SendFields::Window), NumText);
        }
    }
    s.Timing.Probe = {};
    return WaitResult::Open;
}

// Once everything is acknowledged the Window line shows 0.
void sender_parts::CloseWindowStep() {
    TransferState& t = Transfer;
    SendState& s = Sending;
    if (!t.WindowedMode) return;
    int32_t free = s.Window.LastSent - s.Window.LastAcked - 1;
    s.WindowFree = static_cast<uint8_t>(free < 0 ? 0 : free);
    NumText = std::to_string(s.WindowFree);
    NumText += " -- Closing";
    SendField(SendFields::Window, NumText);
}
