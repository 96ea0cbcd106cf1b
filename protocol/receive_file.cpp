// The receive buffer and its writes to the file (see receive_file.h).
#include "protocol/receive_file.h"

#include <cstring>

#include "platform/files.h"
#include "platform/program.h"
#include "protocol/mode.h"
#include "protocol/packet.h"
#include "protocol/receive_state.h"
#include "protocol/transfer_state.h"

namespace {

ReceiveState& R = Receiving;

// The bytes a write of this many slots puts in the file: all of them, but never past
// the length a YMODEM header gave (a sender fills its last packet out as it likes).
int64_t BytesToWrite(uint16_t count) {
    int64_t bytes = static_cast<int64_t>(count) * BlockSize;
    if (Transfer.Mode == TransferMode::Ymodem && R.HeaderSize >= 0) {
        const int64_t left = R.HeaderSize - R.BytesWritten;
        bytes = left < 0 ? 0 : (left < bytes ? left : bytes);
    }
    return bytes;
}

// Writes the first count slots of the buffer as count records. A result code other
// than 0 is a failure the system reports: fatal. Fewer records than asked is a full disk.
// The end of a file whose header gave its length goes out as the bytes that are left,
// in records of one byte.
bool WriteSlots(uint16_t count) {
    const int64_t bytes = BytesToWrite(count);
    const auto records = static_cast<uint16_t>(bytes / BlockSize);
    const auto tail = static_cast<uint16_t>(bytes % BlockSize);
    if (records > 0 || tail == 0) {
        const uint16_t code = BlockWrite(Transfer.DataFile, R.Slots, records, R.IoCount);
        if (code != FileResult::Ok) RunError(code);
        if (R.IoCount < records) return false;
    }
    if (tail > 0) {
        const uint16_t recordSize = Transfer.DataFile.RecordSize;
        Transfer.DataFile.RecordSize = 1;
        uint16_t moved = 0;
        const uint16_t code = BlockWrite(Transfer.DataFile, R.Slots + records * BlockSize, tail, moved);
        Transfer.DataFile.RecordSize = recordSize;
        if (code != FileResult::Ok) RunError(code);
        if (moved < tail) return false;
    }
    R.BytesWritten += bytes;
    return true;
}

}  // namespace

uint8_t* NextSlot() { return R.Slots + (R.BufSlot - 1) * BlockSize; }

bool KeepSlots(int slots) {
    R.BufSlot = static_cast<int16_t>(R.BufSlot + slots);
    if (R.BufSlot <= BufferSlots) return true;
    if (!WriteSlots(BufferSlots)) return false;
    const int over = R.BufSlot - 1 - BufferSlots;
    std::memmove(R.Slots, R.Slots + BufferSlots * BlockSize, static_cast<size_t>(over) * BlockSize);
    R.BufSlot = static_cast<int16_t>(1 + over);
    return true;
}

int SlotsHeld() { return R.BufSlot - 1; }

bool WriteHeld() {
    R.BufSlot = static_cast<int16_t>(R.BufSlot - 1);
    return WriteSlots(static_cast<uint16_t>(R.BufSlot));
}

// 1 January 1980: no file a sender keeps is older, and a clock that was never set
// reads 1970. A time before it says nothing about the file.
inline constexpr int64_t EarliestModified = 315532800;
inline constexpr int64_t SecondsPerDay = 86400;

// The file, written whole, takes the modification time its header gave, unless that
// time is before 1980 or more than a day after now (a sender's clock that was wrong, or
// a damaged field): the file then keeps the time it was received. "Now" is the time the
// system gave the file as it was written.
void KeepHeaderTime() { KeepModifiedTime(Transfer.DataFile, R.HeaderModified); }

void KeepModifiedTime(RecordFile& file, int64_t modified) {
    int64_t now = 0;
    if (modified < EarliestModified || FileModified(file, now) != FileResult::Ok) return;
    if (modified > now + SecondsPerDay) return;
    FileSetModified(file, modified);  // the file is whole either way
}
