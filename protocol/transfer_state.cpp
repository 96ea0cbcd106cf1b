/*
 * Defines the state both sides of a transfer share, restores its start values, and settles which
 * cause a failure reports.
 */
#include "protocol/transfer_state.h"

#include "protocol/receive_state.h"
#include "protocol/send_state.h"
#include "protocol/zmodem/receive_state.h"
#include "protocol/zmodem/send_state.h"
#include "serial/serial_port.h"

TransferState Transfer;
SendState Sending;
ReceiveState Receiving;
ZmodemReceiveState ZReceiving;

void ResetTransferState() {
    Transfer = TransferState{};
    Sending = SendState{};
    Receiving = ReceiveState{};
    ZReceiving = ZmodemReceiveState{};
    ResetZmodemSending();
}

void NoteEnding(const char* reason) {
    // Only the pointer is kept, so reason must outlive the transfer, as the EndReasons arrays do.
    if (Transfer.EndReason == nullptr) Transfer.EndReason = CarrierLost ? EndReasons::CarrierLost : reason;
}

const char* EndingReason() {
    if (Transfer.EndReason != nullptr) return Transfer.EndReason;
    // WaitForWindow, for one, returns on a dropped carrier without noting a reason.
    return CarrierLost ? EndReasons::CarrierLost : nullptr;
}
