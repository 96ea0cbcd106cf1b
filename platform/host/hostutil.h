// Small pieces the host wiring shares: the monotonic clock, printable text, raw terminal
// modes, and the list of terminal settings to put back on every way out of the process.
//
// The restore list is plain static storage written before a signal can need it, so that
// RestoreTerminals may run from an atexit handler or, as a last resort, a signal handler
// (it uses only tcsetattr and write, which are async-signal-safe).
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

namespace platform::host {

uint64_t MonotonicUs();

// Text from outside (a wiring value from the environment) without control characters,
// so that a message can never turn into a terminal command.
std::string Printable(const std::string& text);

// Raw mode for a serial line: no input or output processing, no echo, no signals, no
// software flow control (XON and XOFF belong to the protocol); speed, character size,
// parity and HUPCL stay as found. VMIN 1, for a non-blocking fd.
termios LineRawMode(const termios& found);
// Raw mode for the keyboard: no echo, no line editing, no signals (Ctrl-C and Ctrl-X arrive
// as bytes 3 and 24), no XON/XOFF; output processing is left alone because the same
// terminal shows the program's lines. Reads return at once (VMIN 0, VTIME 0).
termios KeyboardRawMode(const termios& found);

// Remember fd's original settings for RestoreTerminals; returns a slot, -1 when full.
// For a line (isLine), RestoreTerminals also drops the output the device still queues:
// it finds a line still remembered only on an end that did not close the lines, which is
// never a success, and a tty's close would otherwise wait for output that cannot drain.
int RememberTerminal(int fd, const termios& original, bool isLine = false);
void ForgetTerminal(int slot);
// While the alternate screen is in use on fd (-1: not), RestoreTerminals leaves it and
// shows the cursor again.
void RememberAlternateScreen(int fd);
// Put every remembered terminal back. Async-signal-safe.
void RestoreTerminals();

}  // namespace platform::host
