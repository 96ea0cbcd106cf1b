// The sender's side of a YMODEM batch: the header (protocol/batch.h) before each file and
// the empty block 0 after the last, each a packet sent as every other (SendFrame), with
// the batch's own reading of the replies.
#pragma once

#include <string>

#include "protocol/batch.h"

namespace sender_parts {

// A YMODEM batch's own exchanges on SendFrame: the header before the
// file, until the receiver asks for the file (false when the send must end), and the
// empty block 0 after the file's acknowledged EOT.
bool SendBatchHeader(const std::string& name, BatchRemaining remaining = {});
void SendBatchEnd();
// After a file's acknowledged EOT, the receiver's ask for the next header ('C', or NAK).
// False when none comes within the wait: the receiver has ended.
bool AwaitHeaderAsk();

}  // namespace sender_parts
