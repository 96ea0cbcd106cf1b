// The program's state as a test starts from it: every global of the program put back to
// its load-time value, as a new run of kestrel finds them, and a COM port taken over as
// start-up takes it over. Every fixture and fuzz target starts from ResetProgramState;
// call TakePort inside Bench::Run.
#pragma once

#include <cstdint>

#include "control/error_log.h"
#include "control/startup.h"
#include "display/status.h"
#include "display/windows.h"
#include "protocol/batch_run.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

namespace testing_program {

inline void ResetProgramState() {
    ResetTransferState();
    (void)FolderClose(Batch.Target);
    Batch = BatchRun{};
    StartupResetForTest();
    WindResetForTest();
    StatusResetForTest();
    PortNumber = 0;
    PortSaved = false;
    CarrierLost = false;
    CancelKeyHeld = false;
    FirstCancel = CancelSource::None;
    BytesTaken = 0;
    SavedExitHandler = nullptr;
}

// Select, flush, save, open, flush: the port ready for a transfer.
inline void TakePort(uint8_t number) {
    PortNumber = number;
    SelectPort();
    FlushRx();
    SavePort();
    OpenPort();
    FlushRx();
}

}  // namespace testing_program
