// A receive into a folder: each file a batch header names created in the folder under its
// name made safe (NAME.1, NAME.2, ... when the name is taken), and each file kept once it
// is whole. How each file ended is in Batch.Files (protocol/batch_run.h).
#pragma once

#include "protocol/batch.h"

// The file a header names, created; the header acknowledged and the file asked for once
// the file is there. A file after the first starts from a fresh receive state. False when
// the receive must finish: a name with nothing usable in it, or a file that cannot be
// created (the sender is cancelled).
bool OpenFolderFile(const BatchHeader& header);
// A file that is whole and written: closed, so that a later file that fails cannot take
// it along, and counted. False when the close failed: the file is then no more whole than
// a cut one.
bool KeepFolderFile();
