// The ZMODEM sender.
//
// A session: "rz\r" and ZRQINIT (so that a shell starts rz and a terminal program its
// download), ZRQINIT again on a quiet line, until the receiver's ZRINIT; then each file
// (SendZmodemFile: ZFILE with its information, the data from the ZRPOS the receiver
// answers, ZEOF until it answers ZRINIT); then ZFIN until the receiver's ZFIN, and "OO".
// A send without /Z that hears a whole ZRINIT while it waits for its start signal joins
// the session after that step, with the ZRINIT it heard.
//
// What ZRINIT offers is followed: CRC-32 headers and subpackets when it offers them, every
// control character escaped when it asks (ESCCTL), full streaming with the back channel
// watched for ZRPOS when it is full duplex, receives during disk I/O and sets no buffer
// limit, and otherwise at most its buffer size past the last ZACK, each burst ended with
// ZCRCW.
//
// Recovery, in round trips: a ZRPOS sends the data again from its position at once (the
// subpacket being written is cut short: the receiver looks for a header after a bad
// subpacket). Subpackets shorten as errors come (1024, 512, 256, 128) and lengthen again
// after a clean run. A ZCRCQ after each go-back, and every few kilobytes, asks for a ZACK;
// one that does not come within its due time (a round trip and a little) means the ZRPOS
// or the ZDATA was lost, and the data goes again from what the receiver is known to hold.
// A header that waits for an answer (ZFILE, ZEOF, ZFIN) goes again when the answer is
// later than its due time; a quiet line is asked again after about a second plus a round
// trip, doubling up to ten seconds. Errors without progress end the file after a bounded
// number; the send then gives up with the cancel (ten CAN, ten BS) and fails: a file is
// complete only once the receiver has answered its ZEOF with ZRINIT.
//
// Outcome: Transfer.TransferFailed as for the other modes; ZmodemSkipped() when the
// receiver skipped the file (it had it), which is no failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/zmodem/codec.h"

// The whole send with /Z: screen, start, the one file, the end.
void SendZmodem(const std::string& name);
// A batch of these files in one session (the send has /Z): each offered with what is
// left of the batch, a file the receiver skips (it has it) passed over, the first that
// fails ending the batch; how each ended is in Batch.Files.
void SendZmodemBatch(const std::vector<std::string>& names);
// The same after the start of a send without /Z heard a ZRINIT (the screen is up).
void SendZmodemAfterStart(const std::string& name, const Zmodem::Header& zrinit);

// The ZRINIT watch of a send without /Z: fed every byte its start wait reads, it says
// when a whole ZRINIT with a good check has come (Heard), and while the bytes so far may
// still be the start of a header (Inside): such bytes are no start signal.
class ZrinitWatch {
public:
    bool Take(uint8_t b);
    bool Inside() const;
    const Zmodem::Header& Heard() const { return decoder_.Got; }

private:
    Zmodem::Decoder decoder_;
};

// The receiver skipped the file: it holds one of that name already.
bool ZmodemSkipped();

namespace zmodem_send {
// The parts of a session, for a batch of several files: the start until ZRINIT, one file,
// and the end. Each returns false when the session must go to its ending (a cancel, a lost
// carrier, a failure that is not the file's alone).
bool OpenSession();
enum class FileOutcome { Sent, Skipped, Failed };
FileOutcome SendZmodemFile(const std::string& name, int64_t filesLeft, int64_t bytesLeft);
void CloseSession();
}  // namespace zmodem_send
