// The picture of a decoded trace (kestrel --explain TRACE --svg OUT.svg): a timeline in
// SVG with the sender's and the receiver's bytes as two lanes, the packets and the
// replies as marks, what was sent again and what arrived damaged in colours of their
// own, each quiet stretch shaded and labelled with its length and cause, and under the
// lanes the share of the file's data sent so far.
//
// Marks are gathered into columns a few pixels wide, each column showing the kinds of
// mark it holds in proportion (a damaged packet or a NAK always visible), so that a
// transfer of a megabyte draws as many elements as one of a few blocks draws marks.
#pragma once

#include <string>

#include "explain/decode.h"

namespace explain {

std::string TimelineSvg(const Decoded& d);

}  // namespace explain
