// The file receiver: one whole receive, from creating the file to closing the window.
//
// It creates the file, opens the receive status window, settles the mode by offering
// the windowed protocol, then XMODEM-CRC, then XMODEM checksum, takes in packets into a
// 64-block buffer written to disk whenever it fills and once more at the end of the
// file, and answers the EOT exchange. A receive that does not complete erases the file
// it created and sets Transfer.TransferFailed.
#pragma once

#include <string>

void ReceiveFile(const std::string& name);
