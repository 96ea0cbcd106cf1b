// The sender's wait on a closed window: wait steps that end as soon as replies come, the
// ack timeout, and in windowed mode asking again once the line has stayed quiet for a few
// round trips (the rules of the answers are protocol/reply_tracking.h).
#pragma once

namespace sender_parts {

enum class WaitResult { Open, Ending };
// Waits while the window is closed; asks again on a quiet line (windowed mode) and
// counts an ack timeout. Ending: cancel, Ctrl-X or a lost carrier.
WaitResult WaitForWindow();
// Every block sent (windowed mode): shrinks the window, so that the sender keeps waiting
// until the last acknowledgement.
void CloseWindowStep();

}  // namespace sender_parts
