// The wiring of the virtual PC to this Linux machine (COM lines, terminal, keyboard,
// clock, signals). RunHosted installs it, runs KestrelMain and never returns normally:
// the program ends through the platform's exit path.
#pragma once

namespace platform::host {
int RunHosted(int argc, char** argv);
}  // namespace platform::host
