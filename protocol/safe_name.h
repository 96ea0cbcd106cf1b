// Names that arrive on the line, in a YMODEM header or a ZMODEM file offer, made safe
// to create inside the receive folder and to show.
//
// A sender's name is untrusted input: it may hold a path that climbs out of the folder
// ("../x", "/etc/passwd"), a name that hides the file (".profile"), bytes a terminal acts
// on (ESC, BEL, the one-byte CSI 0x9B, a newline) and more bytes than a file system takes.
// SafeName keeps only what names one file in the folder: the last path component (after
// the last '/' or '\', without a drive such as "C:"), without its leading dots, with
// every control character, the bidirectional-text controls and every byte that is not
// valid UTF-8 replaced by '_', cut to the bytes the file system takes on a character
// boundary. A name with nothing left ("", ".", "..", "dir/") is refused: empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest name of one component that Linux file systems take, in bytes.
inline constexpr size_t LongestLeafName = 255;

// The name a file offered as `offered` gets in the receive folder; empty when it is
// refused. The result is never longer than most bytes.
std::string SafeName(std::string_view offered, size_t most = LongestLeafName);

// The name of the nth copy of a safe name whose own name is taken: NAME.n, with NAME cut
// (on a character boundary) so that the whole stays within most bytes.
std::string NumberedName(std::string_view safe, int n, size_t most = LongestLeafName);

// A name as the status window and the plain lines show it: the status screen draws
// code page 437, so printable ASCII is shown as it is and every other character (a byte
// that is no UTF-8, a control, a letter outside ASCII) as '?'.
std::string PrintableName(std::string_view name);
