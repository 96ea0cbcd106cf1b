// The ZMODEM sender's line: its reader of the receiver's replies and its output, with the
// flow control, the user's cancel and the carrier watched in both. Only the sender's own
// files (sender.cpp, send_line.cpp) include it.
//
// Replies: the bytes that have arrived go through the back channel's decoder; XON and XOFF
// (either parity) are flow control, five CANs in a row a cancel. Each call stops at the
// first header (good or garbled) it completes.
//
// Output: bytes go out as given (they are encoded already); while an XOFF holds, nothing
// goes out until XON, a cancel or about ten seconds. A subpacket's output may be cut
// short when a reply asks for a go-back (the receiver then looks for a header).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/zmodem/codec.h"
#include "protocol/zmodem/send_state.h"

namespace zmodem_send {

enum class Reply : uint8_t {
    None,     // nothing complete (yet)
    Header,   // a header with a good check: ZmodemSending.Heard
    Garbled,  // a header whose check failed
    Cancel,   // the receiver's cancel (five CANs)
    Ending,   // Ctrl-X, SIGINT or a lost carrier: the send goes to its ending
};

// The user's cancel (Ctrl-X, Ctrl-C), latched in Transfer.LastKey.
bool CancelTyped();
// The user's cancel or a lost carrier.
bool MustEnd();

// Takes what has arrived, without waiting, up to the first event.
Reply PollReply();
// Waits for the first event until the BIOS tick count has passed due (None then).
Reply WaitReply(uint32_t due);

// What the data phase does with each reply that comes while a subpacket goes out.
using ReplyHandler = void (*)(Reply);
enum class PutResult : uint8_t { Written, Cut, Ending };
// Writes bytes; with a handler, replies are taken as they come and passed to it, and the
// output stops (Cut) as soon as cut() says so.
using CutTest = bool (*)();
PutResult Put(const uint8_t* bytes, size_t count, ReplyHandler handler = nullptr, CutTest cut = nullptr);
// A header in the form the receiver's ZRINIT settled (hex headers always hex).
bool PutHeader(const Zmodem::Header& header);

}  // namespace zmodem_send
