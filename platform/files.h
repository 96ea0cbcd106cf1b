// Files of the virtual PC, with DOS-style result codes.
//
// Every operation returns a result code: 0 for success, otherwise a DOS-era number
// (FileResult below). None of them ends the program: the caller decides whether a
// failure is expected (a missing file) or fatal (RunError with the code).
//
// Record files move whole records of RecordSize bytes. BlockRead and BlockWrite report
// how many records they moved: at the end of a file a read moves fewer and is not an
// error; on a full disk a write moves fewer and is not an error either (only a failure
// the system reports is an error, 100 or 101).
//
// FileCreate makes a new file and never opens an existing one: it fails with 5 when the
// name exists, and it never follows a symbolic link.
//
// A Folder is an open directory that files are created in by a name of one component
// (a receive of several files into a folder). FileCreateIn is FileCreate inside it, for a
// name that came from elsewhere: it never leaves the folder (a name with a '/', ".",
// ".." or "" is refused with 3), never follows a symbolic link, and tells a name that is
// taken (by anything: a file, a folder, a link) with 80, so the caller can pick another.
//
// Text files are written line by line, each line ended by CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace FileResult {
inline constexpr uint16_t Ok = 0;
inline constexpr uint16_t FileNotFound = 2;
inline constexpr uint16_t PathNotFound = 3;
inline constexpr uint16_t TooManyOpenFiles = 4;
inline constexpr uint16_t AccessDenied = 5;
inline constexpr uint16_t InvalidHandle = 6;
// FileCreateIn: the name is taken in the folder.
inline constexpr uint16_t FileExists = 80;
inline constexpr uint16_t DiskReadError = 100;
inline constexpr uint16_t DiskWriteError = 101;
inline constexpr uint16_t FileNotOpen = 103;
inline constexpr uint16_t FileNotOpenForInput = 104;
inline constexpr uint16_t FileNotOpenForOutput = 105;
// The system cannot take the name: the path, or one of its parts, is longer than the
// file system allows.
inline constexpr uint16_t NameTooLong = 123;
}  // namespace FileResult

// What every open file has, a record file or a text file: FileClose takes either.
struct OpenFile {
    int Handle = -1;   // the host's descriptor, -1 when not open
    std::string Name;  // set when opened; kept after close, for FileErase
};

struct RecordFile : OpenFile {
    uint16_t RecordSize = 128;
    // The folder's descriptor for a file made by FileCreateIn (Name is then the folder's
    // name and the file's): FileErase removes the file there, whatever became of the path.
    int FolderHandle = -1;
};

struct Folder {
    int Handle = -1;
    std::string Name;  // as opened, ending in '/'
};

// Opens an existing folder: 2 or 3 when there is none, 5 when the name is no folder or
// cannot be searched.
uint16_t FolderOpen(Folder& folder, std::string_view name);
uint16_t FolderClose(Folder& folder);
// The longest name of one component the folder's file system takes, in bytes.
size_t FolderLongestName(const Folder& folder);

// Open an existing file. readWrite asks for read and write access (a read-only file
// then fails with 5); otherwise read access.
uint16_t FileOpen(RecordFile& file, std::string_view name, uint16_t recordSize, bool readWrite);
uint16_t FileCreate(RecordFile& file, std::string_view name, uint16_t recordSize);
uint16_t FileCreateIn(RecordFile& file, const Folder& folder, std::string_view leaf, uint16_t recordSize);
uint16_t FileSizeRecords(RecordFile& file, int32_t& records);
uint16_t FileSeek(RecordFile& file, int32_t record);
// When the file last changed, in seconds since 1 January 1970 (UTC).
uint16_t FileModified(RecordFile& file, int64_t& seconds);
// The file's type and permission bits, as a Unix mode (0100644 for a plain file that its
// owner may write and everybody read).
uint16_t FileModeBits(RecordFile& file, uint32_t& mode);
// Gives the open file that modification time (seconds since 1970, UTC).
uint16_t FileSetModified(RecordFile& file, int64_t seconds);
uint16_t BlockRead(RecordFile& file, void* buffer, uint16_t count, uint16_t& moved);
uint16_t BlockWrite(RecordFile& file, const void* buffer, uint16_t count, uint16_t& moved);
// A record file or a text file; 103 when it is not open. A failure of the close itself
// (data that may not have reached the disk) is 101.
uint16_t FileClose(OpenFile& file);
uint16_t FileErase(RecordFile& file);  // by Name; the file should be closed first

struct TextFile : OpenFile {};

// Open for reading only to see whether it can be: closes again at once.
uint16_t TextTestOpen(std::string_view name);
uint16_t TextCreate(TextFile& file, std::string_view name);     // create or truncate
uint16_t TextAppend(TextFile& file, std::string_view name);     // open existing, at its end
uint16_t TextWriteLine(TextFile& file, std::string_view line);  // line + CR LF

// The current directory, as a user would name it (DOS's GetDir); empty when the
// system cannot tell (it was removed under the program).
std::string CurrentDirectory();
