// The process entry: wire the virtual PC to this machine, then run the program.
#include "platform/host/host.h"

int main(int argc, char** argv) { return platform::host::RunHosted(argc, argv); }
