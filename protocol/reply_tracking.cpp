#include "protocol/reply_tracking.h"

namespace {

struct Reading {
    int32_t block = 0;      // the block the reply names
    int16_t delta = 0;      // its distance from LastAcked as found
    bool confirms = false;  // it is the very next block, or re-read from a sure count
};

// Reads a sequence byte from LastAcked and weighs it against a claim in force: one that
// disagrees with the claim is read from SureAcked instead and the claim dropped.
Reading Weigh(ReplyCounters& c, uint8_t seq) {
    Reading r;
    r.block = BlockAfter(c.LastAcked, seq);
    r.delta = static_cast<int16_t>(r.block - c.LastAcked);
    r.confirms = r.delta == 1;
    if (c.LastAcked == c.SureAcked || r.confirms) return r;
    const int32_t fromSure = BlockAfter(c.SureAcked, seq);
    if (fromSure == r.block) return r;
    // The two readings differ by four: the claim was a damaged reply, this one is not.
    c.LastAcked = c.SureAcked;
    r.block = fromSure;
    r.confirms = true;
    return r;
}

ReplyOutcome Outcome(const ReplyCounters& c, ReplyEffect effect, const Reading& r) {
    return {effect, r.block, r.delta, c.LastAcked > c.SureAcked};
}

}  // namespace

int32_t BlockAfter(int32_t base, uint8_t seq) {
    int32_t delta = static_cast<int32_t>(seq & 3) - (base & 3);
    if (delta <= 0) delta += 4;
    return base + delta;
}

ReplyOutcome WindowedAck(ReplyCounters& c, uint8_t seq) {
    const int32_t before = c.LastAcked;
    const Reading r = Weigh(c, seq);
    // An acknowledgement beyond what was sent is a stale or damaged reply.
    if (r.block > c.LastSent) return Outcome(c, ReplyEffect::Dropped, r);
    if (r.confirms) {
        c.SureAcked = r.block;
    } else if (c.LastAcked > c.SureAcked) {
        // A second claim beyond the first: one of the two is sound, and either way the
        // receiver holds the first.
        c.SureAcked = before;
    }
    c.LastAcked = r.block;
    return Outcome(c, ReplyEffect::Acked, r);
}

ReplyOutcome WindowedNak(ReplyCounters& c, uint8_t seq) {
    const int32_t before = c.LastAcked;
    const Reading r = Weigh(c, seq);
    // A NAK for the block after the last one sent says that the receiver holds every
    // block sent: its wait for a packet ran out, or it saw a block again.
    if (r.block > c.LastSent + 1) return Outcome(c, ReplyEffect::Invalid, r);
    const bool holdsAllSent = r.block == c.LastSent + 1;
    // Go back: the next block sent is the one asked for, and the receiver holds every
    // block before it.
    c.LastSent = r.block - 1;
    if (r.confirms) {
        c.LastAcked = c.LastSent;
        c.SureAcked = c.LastSent;
    } else if (c.LastSent - c.LastAcked <= 2 || holdsAllSent) {
        // A claim like an ACK's that skips blocks. A NAK four past LastAcked might be
        // one for LastAcked + 1 that lost a bit: it only goes back, unless it names the
        // block after all that was sent.
        if (c.LastAcked > c.SureAcked) c.SureAcked = before;
        c.LastAcked = c.LastSent;
    }
    return Outcome(c, ReplyEffect::AsksFor, r);
}

ReplyOutcome PlainAck(ReplyCounters& c, int32_t span) {
    // Only the one outstanding packet can be acknowledged. A duplicate ACK (line noise,
    // a late reply to a repeated block) would otherwise count a block that was never
    // sent, and the file's last block would be skipped.
    if (c.LastAcked >= c.LastSent) return {};
    c.LastAcked += span;
    c.SureAcked = c.LastAcked;
    return {ReplyEffect::Acked, c.LastAcked, static_cast<int16_t>(span), false};
}

ReplyOutcome PlainNak(ReplyCounters& c, int32_t sentStart, int32_t ackedStart) {
    // Send the same packet again. Several NAKs read at once (a receiver still repeating
    // its start signal) may take the sender back to the last acknowledged packet, but
    // never further and never below block 1.
    const int32_t floor = c.LastAcked > 0 ? ackedStart - 1 : 0;
    if (c.LastSent > floor) c.LastSent = sentStart - 1;
    return {ReplyEffect::AsksFor, c.LastSent + 1, 0, false};
}

ReplyOutcome StartAgain(ReplyCounters& c) {
    if (c.LastAcked != 0 || c.LastSent <= 0) return {};
    c.LastSent = 0;
    return {ReplyEffect::AsksFor, 1, 0, false};
}

void StartProbe(ReplyCounters& c, ReplyProbe& p) {
    c.LastAcked = c.SureAcked;
    p = {true, c.SureAcked + 1, 0, 0};
}

ReplyOutcome ProbeNak(ReplyCounters& c, ReplyProbe& p, uint8_t seq) {
    const int32_t block = BlockAfter(c.SureAcked, seq);
    const int16_t delta = static_cast<int16_t>(block - c.LastAcked);
    if (block > c.LastSent + 1) return {ReplyEffect::Invalid, block, delta, false};
    ++p.Answers;
    if (block == c.SureAcked + 1 && c.LastSent - c.SureAcked >= 4) {
        ++p.Ambiguous;
        return {ReplyEffect::None, block, delta, false};
    }
    // Read from a sure count: the receiver holds every block before the one it asks for.
    c.LastSent = block - 1;
    c.LastAcked = c.LastSent;
    c.SureAcked = c.LastSent;
    return {ReplyEffect::AsksFor, block, delta, false};
}

bool ProbeSettles(ReplyCounters& c, ReplyProbe& p) {
    const ReplyProbe probe = p;
    p = {};
    if (probe.Ambiguous == 1 && probe.Answers == 1 && c.SureAcked + 1 == probe.Block) {
        c.LastAcked = c.LastSent;
        c.SureAcked = c.LastSent;
        return true;
    }
    if (probe.Ambiguous > 1 && c.SureAcked + 1 == probe.Block) {
        c.LastSent = c.SureAcked;
        c.LastAcked = c.SureAcked;
    }
    return false;
}
