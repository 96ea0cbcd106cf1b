// The file receiver: one whole receive, from creating the file to closing the window.
//
// It creates the file (exclusively: never over an existing file or through a symbolic
// link) and opens the receive status window. It settles the mode by offering the
// windowed protocol ('W', four times), then XMODEM-CRC ('C', three times), then XMODEM
// checksum (NAK); /C starts with 'C'. A sender may answer 'C' with 1K packets, mixed
// with 128-byte ones in any order, or with a YMODEM header (block 0), whose length the
// file then keeps.
//
// It takes in packets into a 64-block buffer written to disk whenever it fills and once
// more at the end of the file, and answers each: ACK, or NAK (in windowed mode with the
// block to go on from). Inside a packet it waits a second for each byte; for the start
// of a packet fifteen seconds, the sender may be busy. The data of a packet it skips or
// rejects is passed over and never taken for EOT, CAN or SOH. In windowed mode the
// packets still in flight behind a NAK are passed over without a reply or another
// error, and a line that falls quiet after such packets is asked again at once: the
// sender is then waiting for the receiver. Ten errors without progress end the receive.
//
// The end of the file is the EOT exchange: the first EOT is answered NAK, a second one
// that stands alone (or fifteen quiet seconds) ends the file with ACK, never while a
// block the receiver has asked for is missing. A YMODEM receive then takes the batch's
// end. A receive that does not complete tells a sender that may still be sending with
// CAN pairs, erases the file it created and sets Transfer.TransferFailed.
#pragma once

#include <string>

void ReceiveFile(const std::string& name);
// A receive into the folder Batch.Target: every file of a YMODEM batch, each created in
// the folder under the name its header gives, made safe (protocol/safe_name.h), and as
// NAME.1, NAME.2, ... when that name is taken. A sender without headers (XMODEM, the
// windowed protocol) is refused and leaves no file. A file cut short is removed; the
// files before it stay. How each file ended is in Batch.Files.
void ReceiveIntoFolder();
