// COM1 taken over as start-up takes a port over (select, flush, save, open, flush) after
// every global of the program is put back to its load-time value, and the window unit
// initialised: the state a transfer begins from. Shared by the protocol tests and the
// fuzz targets; call inside Bench::Run.
#pragma once

#include "display/windows.h"
#include "tests/testing_program.h"

namespace testing_com1 {

inline void TakeCom1() {
    testing_program::ResetProgramState();
    testing_program::TakePort(1);
    WindInit();
}

}  // namespace testing_com1
