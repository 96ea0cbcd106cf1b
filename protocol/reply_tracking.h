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

// Asking again. When the window is closed and the line has stayed quiet for a few round
// trips, blocks the receiver is not known to hold may have arrived with their ACKs lost,
// or never arrived (a packet lost, a NAK damaged). The sender drops any claim and sends
// the oldest of them, Block = SureAcked + 1, as ProbeCopies copies in a row: a receiver
// that still expects it takes a clean copy and ACKs it; one that holds it passes over
// out-of-sequence copies silently while its skip count after its own NAK lasts (four at
// most) and answers the next with NAK for the block it expects, so of five copies it
// answers exactly one. Its answers are read from SureAcked (ProbeNak) with one caution:
// with four blocks unknown, "expects SureAcked + 1" and "holds all four" give the same
// sequence byte. Such a NAK is only counted; if it stays the one answer to the copies
// once the line is quiet again, the receiver holds everything sent (ProbeSettles), since
// a receiver expecting the block would have ACKed a clean copy or NAKed each damaged one.
inline constexpr int ProbeCopies = 5;

struct ReplyProbe {
    bool Active = false;
    int32_t Block = 0;  // the block sent again
    int Answers = 0;    // replies to the copies
    int Ambiguous = 0;  // of them, NAKs that may mean either of two blocks
};

// Starts a probe: the claim dropped, the block to send again set.
void StartProbe(ReplyCounters& c, ReplyProbe& p);
// A NAK while a probe is out. AsksFor: go on from Block (the blocks before it are held);
// None for an ambiguous one; Invalid beyond the block after the last sent. Counts no
// error: the round as a whole counts one.
ReplyOutcome ProbeNak(ReplyCounters& c, ReplyProbe& p, uint8_t seq);
// The line is quiet after the copies: true when the answers say that the receiver holds
// everything sent (the counters then say so too). Ambiguous NAKs that came more than once
// mean a receiver that expects Block: the next block sent is Block. Ends the probe.
bool ProbeSettles(ReplyCounters& c, ReplyProbe& p);
