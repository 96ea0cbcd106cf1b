// The file sender and its reader of the line.
//
// SendFile carries out one whole send: it measures the file, opens the send status
// window, follows the receiver's start signal (NAK checksum, 'C' CRC, 'W' windowed),
// sends the file in 128-byte blocks with a 64-block read-ahead, keeps up to four packets
// unacknowledged in windowed mode, ends with the EOT exchange and leaves its outcome in
// Transfer.TransferFailed.
//
// PollAcks is the sender's reader of everything the receiver sends back: ACK and NAK
// with their sequence bytes, CAN, XON and XOFF; it also watches Ctrl-X and the carrier.
// SendEncoded sends one packet byte, with stuffing and the XOFF hold in windowed mode.
#pragma once

#include <cstdint>
#include <string>

void PollAcks(int16_t waitMs);
void SendEncoded(uint8_t b);
void SendFile(const std::string& name);
