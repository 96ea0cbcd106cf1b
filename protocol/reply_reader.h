// PollAcks is the sender's reader of everything the receiver sends back: ACK and NAK
// with their sequence bytes, CAN, XON and XOFF; it also watches Ctrl-X and the carrier.
// It reads until a pass finds nothing and waitMs quiet milliseconds are used up (0: take
// what has arrived and return). What an ACK or NAK does to the window counters, claims
// included, and the invariant they keep is protocol/reply_tracking.h.
//
// SendEncoded sends one packet byte, with stuffing and the XOFF hold in windowed mode;
// replies that have arrived are taken in without waiting for the line to fall quiet.
// A hold lasts until XON, a cancel, a lost carrier, or about ten seconds, whichever
// comes first.
#pragma once

#include <cstdint>

void PollAcks(int16_t waitMs);
void SendEncoded(uint8_t b);

namespace sender_parts {

// The screen for an acknowledgement: the ACK'd line (and its throughput sample), the
// error count back to 0, its line too when showErrors.
void ShowAcked(bool showErrors);

// The plain modes: a byte that is neither ACK, NAK, 'C' nor CAN came after the packet
// in flight, and nothing since. A receiver says one byte per packet, so it was a
// damaged ACK or NAK: once the line stays quiet the packet goes again, as after a NAK.
// A receiver that holds it takes the copy as a repeat, acknowledged and dropped.
struct StrayReply {
    bool Pending = false;
    uint32_t QuietMs = 0;  // quiet on the line since it came
};
extern StrayReply Stray;
// A NAK in the plain modes: the packet in flight again, one error.
void TakePlainNak();

}  // namespace sender_parts
