// The sender's window arithmetic: what one reply of the receiver does to the counters
// of blocks sent and acknowledged. Plain functions over three numbers, so that the
// rules can be read and tested apart from the line and the status window; the sender
// (PollAcks) reads the bytes, calls these and writes the screen for what they return.
//
// The counters, block numbers from 1:
//   LastSent   the highest block sent; a NAK lowers it, so that the next block sent is
//              the one the receiver asks for.
//   LastAcked  the highest block taken as acknowledged; it opens the window.
//   SureAcked  the highest block the receiver is known to hold; the file ends on it.
//
// The invariant, kept by every function here from any counters that satisfy it:
//   windowed mode: SureAcked <= LastAcked <= LastSent, SureAcked never moves back, and
//     LastAcked moves back only onto SureAcked (a claim that a later reply contradicts
//     is dropped); LastSent - SureAcked stays within two windows.
//   plain modes: SureAcked == LastAcked, neither moves back, and LastSent goes back at
//     most to the start of the last acknowledged packet (a receiver takes that repeat
//     as harmless), never below block 0.
//   Nothing ever names a block beyond the highest one sent.
//
// Claims. Four packets are in flight and a sequence byte holds two bits, so one flipped
// bit turns "the next block" into "two, three or four blocks further". A windowed reply
// that names a block more than one past LastAcked is therefore a claim: it moves
// LastAcked (the window opens as it would for ACKs that were lost) but not SureAcked.
// Read from a true count a sequence byte never names more than the receiver holds, and
// read from a faked one it names the very next block only when the claim was true; so a
// reply that agrees with the claim confirms it, and one that does not is read from
// SureAcked instead and the claim is dropped.
#pragma once

#include <cstdint>

struct ReplyCounters {
    int32_t LastSent = 0;
    int32_t LastAcked = 0;
    int32_t SureAcked = 0;
};

enum class ReplyEffect : uint8_t {
    Acked,    // LastAcked moved up to Block (SureAcked with it unless it is a claim)
    AsksFor,  // a NAK: the next block sent is Block; one error to count
    Dropped,  // an ACK for a block never sent: nothing changes
    Invalid,  // a NAK for a block beyond the one after the last sent: nothing changes
    None,     // nothing to act on (a plain ACK with nothing outstanding)
};

struct ReplyOutcome {
    ReplyEffect Effect = ReplyEffect::None;
    int32_t Block = 0;   // the block the reply names
    int16_t Delta = 0;   // its distance from LastAcked as the reply found it (1 to 4)
    bool Claim = false;  // the counters now rest on a claim (LastAcked > SureAcked)

    bool CountsError() const { return Effect == ReplyEffect::AsksFor; }
};

// A sequence byte names one of the four blocks after base, the one whose number modulo
// 4 is the byte: equal to base modulo 4 means base + 4.
int32_t BlockAfter(int32_t base, uint8_t seq);

// Windowed mode: ACK and NAK, each with its sequence byte.
ReplyOutcome WindowedAck(ReplyCounters& c, uint8_t seq);
ReplyOutcome WindowedNak(ReplyCounters& c, uint8_t seq);

// The plain modes, one packet outstanding. span: the blocks carried by the packet after
// LastAcked. sentStart and ackedStart: the first block of the packet that carries
// LastSent and of the one that carries LastAcked (with 128-byte packets the blocks
// themselves). A NAK always counts an error, also when it cannot go further back.
ReplyOutcome PlainAck(ReplyCounters& c, int32_t span);
ReplyOutcome PlainNak(ReplyCounters& c, int32_t sentStart, int32_t ackedStart);

// The receiver's start signal again before any acknowledgement: the packets sent have
// not reached it. Everything again from block 1 (AsksFor 1), or None.
ReplyOutcome StartAgain(ReplyCounters& c);
