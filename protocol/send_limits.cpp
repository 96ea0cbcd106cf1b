// The sender's cancel key, error count and give-up (see send_limits.h).
#include "protocol/send_limits.h"

#include "platform/console.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

bool sender_parts::CancelTyped() {
    TransferState& t = Transfer;
    if (t.LastKey != CtrlXKey && TakeCancelKey()) t.LastKey = CtrlXKey;
    return t.LastKey == CtrlXKey;
}

// A flood of NAKs read in one call must not wrap the count back below the limit of 10
// and so keep the sender going.
void sender_parts::CountError() {
    if (Sending.ErrorCount < INT16_MAX) ++Sending.ErrorCount;
}

void sender_parts::CountErrorShown() {
    CountError();
    NumText = RightAligned(Sending.ErrorCount, 3);
    SendField(SendFields::Errors, NumText);
}

void sender_parts::GiveUp(const char* reason, std::string_view text) {
    SendField(SendFields::LastError, text);
    NoteEnding(reason);
    Transfer.TransferFailed = true;
    Sending.GaveUp = true;
}
