// Files: placeholder results until the POSIX-backed record and text files land.
#include "platform/files.h"
#include "platform/internal.h"

namespace platform::detail {
void ResetFiles() {}
}  // namespace platform::detail

namespace platform {
void SetDiskFree(int64_t) {}
void FailNext(FileOp, uint16_t) {}
uint64_t BlockReadCalls() { return 0; }
}  // namespace platform

uint16_t FileOpen(RecordFile&, std::string_view, uint16_t, bool) { return 2; }
uint16_t FileCreate(RecordFile&, std::string_view, uint16_t) { return 5; }
uint16_t FileSizeRecords(RecordFile&, int32_t&) { return 103; }
uint16_t FileSeek(RecordFile&, int32_t) { return 103; }
uint16_t BlockRead(RecordFile&, void*, uint16_t, uint16_t& moved) { moved = 0; return 103; }
uint16_t BlockWrite(RecordFile&, const void*, uint16_t, uint16_t& moved) { moved = 0; return 103; }
uint16_t FileClose(RecordFile&) { return 103; }
uint16_t FileErase(RecordFile&) { return 2; }
uint16_t TextTestOpen(std::string_view) { return 2; }
uint16_t TextCreate(TextFile&, std::string_view) { return 5; }
uint16_t TextAppend(TextFile&, std::string_view) { return 5; }
uint16_t TextWriteLine(TextFile&, std::string_view) { return 103; }
uint16_t TextClose(TextFile&) { return 103; }
