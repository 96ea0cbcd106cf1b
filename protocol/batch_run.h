// A run of several files: the YMODEM batch a send makes of its files, and a receive into
// a folder that takes every file a batch offers. Its own state, beside the transfer
// state of the file in progress, so that what one file leaves behind never reaches the
// next: the list of files, which one is in progress, what the sender said of the whole,
// and how each file ended, for the lines after the run.
//
// Memory grows by one short entry per file (its name as stored, its length, how it
// ended); nothing else depends on the number of files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

enum class FileOutcome {
    Whole,     // arrived, or was sent, whole
    Exists,    // a file of its name was there: skipped (ZMODEM), nothing written
    Numbered,  // a file of its name was there: stored as NAME.n (YMODEM cannot skip)
    Refused,   // a receive into one named file: a further file of the batch, refused
    Failed,    // cut short; nothing of it kept
};

struct BatchFile {
    std::string Stored;   // the name as stored (or offered, when nothing was stored)
    std::string Offered;  // made safe; differs from Stored for a numbered copy
    int64_t Bytes = 0;
    FileOutcome Outcome = FileOutcome::Failed;
    const char* Why = nullptr;  // for Failed: the transfer's ending reason
};

struct BatchRun {
    // A send: every file, in order; checked before the port was taken.
    std::vector<std::string> Names;
    // A receive into a folder: the folder, open from the start-up check on.
    bool IntoFolder = false;
    Folder Target;
    // The file in progress, counted from 1 (0 before the first), and what the sender
    // said of the batch where it says it: files and bytes from this one on, -1 unknown.
    int Current = 0;
    int FilesLeft = -1;
    int64_t BytesLeft = -1;
    int64_t BatchBytes = -1;  // the whole batch, as its first header said
    // A receive into one named file: the further files the batch held, refused (as the
    // YMODEM sender's header counts them, or the ZMODEM offers skipped); 0 unknown.
    int FilesRefused = 0;
    // How each file ended, in order.
    std::vector<BatchFile> Files;
};

extern BatchRun Batch;

// A file a sender offers, created in Batch.Target under its name made safe
// (protocol/safe_name.h), exclusively. A name that is taken is Exists; with numbered
// (YMODEM, which cannot skip a file) the file is created as NAME.1, NAME.2, ... instead.
// The file's entry is added to Batch.Files in every case: Whole or Numbered while it is
// to come, Exists, or Failed with why (the name has nothing usable in it, or the file
// cannot be created; code then holds the file system's answer).
enum class FolderCreate { Created, Exists, Refused };
FolderCreate CreateInFolder(RecordFile& file, const std::string& offered, bool numbered, uint16_t& code);

// The plain line after the run for one file: its name as stored (shown safely), its
// bytes, and how it ended: "ok", "skipped: exists", "stored as NAME.1", "refused",
// "failed: why".
std::string BatchFileLine(const BatchFile& file);
// Whether the run succeeded: every file arrived whole or was skipped because it exists,
// and at least one was offered.
bool BatchSucceeded();
// The bytes of every file a send names, for what its headers say is left of the batch
// (a file that cannot be sized counts nothing).
int64_t BatchBytes(const std::vector<std::string>& names);
// "2 of 3" while the batch's size is known, "2" otherwise.
std::string BatchPosition();
// The Batch line of the status window: the position and, where the whole batch's bytes
// are known, the share of them before this file: "2 of 3, 40% of 71681 bytes" (KB past
// a million bytes, so that the line fits its window).
std::string BatchProgress(int64_t done, int64_t whole);
