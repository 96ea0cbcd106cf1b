// The received file's data on its way to disk: the 64-block buffer that accepted
// packets fill (a 1K packet takes 8 slots), written whenever it is full and once more at
// the end of the file, never past the length a YMODEM header gave; and the header's
// modification time for the finished file.
#pragma once

#include <cstdint>

#include "platform/files.h"

// Where the next packet's data goes: slot BufSlot of the buffer.
uint8_t* NextSlot();
// The packet just read into NextSlot(), slots blocks of it, is kept: the buffer moves
// on, and once it is full its 64 blocks are written (what a 1K packet put past the end
// moves to the front). False when the disk is full.
bool KeepSlots(int slots);
// Blocks kept and not yet written.
int SlotsHeld();
// Writes the blocks held, at the end of the file. False when the disk is full.
bool WriteHeld();
// The whole file takes the modification time its YMODEM header gave, when that time
// is believable.
void KeepHeaderTime();
// The same for any file written whole and a time its sender gave (-1: none).
void KeepModifiedTime(RecordFile& file, int64_t modified);
