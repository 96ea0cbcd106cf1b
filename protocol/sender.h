// The file sender and its reader of the line.
//
// SendFile carries out one whole send: it measures the file, opens the send status
// window, follows the receiver's start signal (NAK checksum, 'C' CRC, 'W' windowed; with
// /K the XMODEM ones in 1K packets, with /Y a YMODEM batch that 'C' alone starts; the
// mode and its texts are protocol/mode.h), sends the file in 128-byte blocks (or 1K
// packets) with a 64-block read-ahead, keeps up to four packets unacknowledged in
// windowed mode, ends with the EOT exchange and leaves its outcome in
// Transfer.TransferFailed. A YMODEM batch sends its header (protocol/batch.h) first and,
// after the EOT, the empty block 0 that ends the batch when the receiver asks for it.
// The start wait gives up on the eleventh character, start signals counted; a line of
// text that a receiver prints first (a bootloader's banner) counts as one. A 1K packet
// sent three times without an ACK goes as 128-byte packets (the first with its number);
// sixteen of those acknowledged in a row bring 1K packets back.
//
// While the window is closed the sender waits in steps of up to 10 quiet milliseconds,
// each ended as soon as replies have been taken. In windowed mode a line that stays
// quiet for a few round trips (at least about half a second, three seconds before a
// round trip was measured, doubling with each round that brings no acknowledgement)
// makes the sender ask again: the oldest block the receiver is not known to hold, five
// copies. The ack timeout, 24 s of real time (BIOS ticks) without the window opening
// or a question asked, counts an error and resends from LastAcked + 1.
//
// The file ends only once the receiver is known to hold every block. After packets sent
// again the EOT waits until the receiver can have passed over copies it held (about a
// second after the last packet); a windowed send's first EOT met by silence goes again
// after 2 s. A send that runs out of errors ends with CANs, never an EOT.
//
// Outcome of SendFile: TransferFailed is set for every end but an acknowledged EOT,
// including a file that cannot be opened or closed at the start. A file that cannot be
// sized, reopened, positioned or read after it was opened is a fatal run-time error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

void SendFile(const std::string& name);
// A YMODEM batch of these files, in order (the send has /Y): one start, a header and the
// file for each, the empty header at the end. Each file starts from a fresh transfer
// state; how each ended is in Batch.Files. The first that fails ends the batch, which
// then fails; the files before it were sent whole.
void SendBatch(const std::vector<std::string>& names);
