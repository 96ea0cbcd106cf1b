// kestrel --explain TRACE [--svg OUT.svg]: a line trace read back and told in the
// protocol's own terms, with where the time went, and with --svg the picture of its last
// run written to OUT.svg. A host tool beside the program: it reads a file and writes
// text, and runs no transfer.
#pragma once

namespace platform::host {

// Whether the command line asks for the explanation (its first parameter is --explain).
bool AsksForExplain(int argc, char** argv);
// Exit code 0 when the trace was explained; 1, after a message on standard error, for a
// file that is not a trace, is cut short, holds no bytes, or cannot be read, and for a
// picture that cannot be written.
int RunExplain(int argc, char** argv);

}  // namespace platform::host
