// COM1 taken over as start-up takes a port over (select, flush, save, open, flush), and
// every global of the program put back to its load-time value: the state a transfer
// begins from. Shared by the protocol tests and the fuzz targets; call inside Bench::Run.
#pragma once

#include "display/status.h"
#include "display/windows.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

namespace testing_com1 {

inline void TakeCom1() {
    PortNumber = 1;
    SelectPort();
    FlushRx();
    SavePort();
    OpenPort();
    FlushRx();
    Transfer = TransferState{};
    WindResetForTest();
    WindInit();
    StatusResetForTest();
}

}  // namespace testing_com1
