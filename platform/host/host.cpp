// Temporary stand-in for the host wiring.
#include "platform/host/host.h"

#include "platform/machine.h"
#include "platform/program.h"

namespace platform::host {
int RunHosted(int argc, char** argv) {
    SetParams(argc - 1, argv + 1);
    KestrelMain();
    Halt(0);
}
}  // namespace platform::host
