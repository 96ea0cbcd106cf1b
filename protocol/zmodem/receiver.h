// The ZMODEM receiver: a session with a ZMODEM sender into the file the command line
// names, and the one-file receive inside it that a batch can call once per file.
//
// The session offers ZRINIT with CRC-32 and full streaming (CANFDX | CANOVIO | CANFC32,
// no buffer limit), answers ZRQINIT, ZSINIT (its attention string kept, at most 32
// bytes), ZFREECNT and ZCOMMAND (refused: never run, answered with a failed ZCOMPL), takes
// the first ZFILE into the file and refuses any further one with ZSKIP, and ends with the
// ZFIN exchange and the sender's "OO". The file keeps the exact length ZEOF gives and
// the sender's modification time (as a YMODEM header's is kept); the name the sender
// gives is never a path.
//
// Recovery is in round trips: a damaged subpacket or header, or data at a position that
// was not asked for, is answered at once with ZRPOS at the bytes taken so far, and the
// rest of that frame is passed over; a line that falls quiet for a second plus a round
// trip is asked again (ZRPOS in the file, ZRINIT or the last request before it). Ten
// such errors without progress, Ctrl-X, the sender's cancel (five CANs) or a lost carrier
// end the receive; the sender is told with the cancel (ten CAN, ten BS) unless it
// cancelled itself, and the receive is marked failed for the caller to remove the file.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "protocol/zmodem/codec.h"

// A byte read while a plain receive makes its offers: fed to the ZMODEM decoder. True
// once it completes a ZRQINIT or a ZFILE header with a good check: a ZMODEM sender.
bool ZmodemHeard(uint8_t b);
// The decoder is inside a header: the bytes that follow belong to it.
bool ZmodemReading();

// A ZRINIT offered once, as rz starts: a receive into a folder asks a ZMODEM sender
// first, since a sender that can speak both (sz) would take the 'C' offers for YMODEM.
void OfferZmodemOnce();

// The whole session, into Transfer.DataFile (created, empty). heard: the offers have
// recognised the sender by its ZRQINIT or ZFILE (ZmodemHeard), whose decoder goes on.
// Sets Transfer.ReceiveDone when the file arrived whole; on any other end the sender has
// been told and the reason noted.
void ReceiveZmodem(bool heard);

enum class ZmodemFileEnd : uint8_t {
    Done,    // the file is whole and written, its time set; ZRINIT has gone out
    Failed,  // the receive is over (the reason noted, the sender told)
};

// One file, whose ZFILE information was accepted, into file (open, empty, written from
// its start): asks for it from position 0 and takes its data up to a ZEOF that matches.
ZmodemFileEnd ReceiveZmodemFile(RecordFile& file, const Zmodem::FileInfo& info);
