// The process entry: wire the virtual PC to this machine, then run the program; or,
// with --explain, read a line trace back without running a transfer.
#include "platform/host/explain_main.h"
#include "platform/host/host.h"

int main(int argc, char** argv) {
    if (platform::host::AsksForExplain(argc, argv)) return platform::host::RunExplain(argc, argv);
    return platform::host::RunHosted(argc, argv);
}
