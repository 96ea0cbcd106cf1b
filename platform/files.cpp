// Files on the host's file system, with DOS-style result codes.
//
// Record files move whole records. A read at the end of the file moves the whole
// records that are there and, like the PC's BlockRead, also leaves the bytes of a last,
// partial record in the buffer (the sender pads that block itself). A write on a full
// disk writes the whole records that fit, reports how many, and is not an error; the
// file never keeps a torn record.
//
// Fault injection wraps the real calls: a disk-free budget (SetDiskFree), and a result
// code that the next operation of a kind fails with before touching the system
// (FailNext). Both are in machine.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/internal.h"

namespace platform::detail {
namespace {

constexpr int FileOpCount = static_cast<int>(FileOp::TextWrite) + 1;

struct FileFaults {
    int64_t diskFree = -1;  // bytes that can still be written; -1 without a limit
    uint16_t failNext[FileOpCount]{};
    uint64_t blockReads = 0;
};
FileFaults faults;

// The result code the next operation of this kind was told to fail with, taken.
uint16_t InjectedFailure(FileOp op) {
    uint16_t& code = faults.failNext[static_cast<int>(op)];
    uint16_t result = code;
    code = 0;
    return result;
}

uint16_t OpenErrorCode(int error) {
    switch (error) {
        case ENOENT:
            return FileResult::FileNotFound;
        case ENOTDIR:
            return FileResult::PathNotFound;
        case ENAMETOOLONG:
            return FileResult::NameTooLong;
        case EMFILE:
        case ENFILE:
            return FileResult::TooManyOpenFiles;
        default:  // EACCES, EPERM, EISDIR, EEXIST, ELOOP, EROFS, ...
            return FileResult::AccessDenied;
    }
}

// A name with a NUL inside would open a different file than the one named.
bool BadName(std::string_view name, uint16_t& code) {
    if (name.empty()) {
        code = FileResult::FileNotFound;
        return true;
    }
    if (name.find('\0') != std::string_view::npos) {
        code = FileResult::PathNotFound;
        return true;
    }
    return false;
}

// Opens a path for the program; directories are refused with "access denied", as a
// directory is not a file the program can read or write.
uint16_t OpenPath(std::string_view name, int flags, mode_t mode, int& fd) {
    fd = -1;
    uint16_t code = 0;
    if (BadName(name, code)) return code;
    std::string path(name);
    int handle;
    do {
        handle = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) return OpenErrorCode(errno);
    struct stat st {};
    if (::fstat(handle, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(handle);
        return FileResult::AccessDenied;
    }
    fd = handle;
    return FileResult::Ok;
}

void CloseIfOpen(int& handle) {
    if (handle >= 0) ::close(handle);
    handle = -1;
}

// Reads up to count bytes; returns the bytes read, or -1 on a system failure.
ssize_t ReadFully(int fd, uint8_t* to, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, to + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes up to count bytes; stops early on a full disk (diskFull set). Returns the
// bytes written, or -1 on any other failure.
ssize_t WriteFully(int fd, const uint8_t* from, size_t count, bool& diskFull) {
    size_t done = 0;
    diskFull = false;
    while (done < count) {
        ssize_t n = ::write(fd, from + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) {
                diskFull = true;
                break;
            }
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// How many of these bytes the disk-free budget lets through.
size_t Allowed(size_t bytes) {
    if (faults.diskFree < 0) return bytes;
    return static_cast<uint64_t>(faults.diskFree) < bytes ? static_cast<size_t>(faults.diskFree) : bytes;
}

void Spend(size_t bytes) {
    if (faults.diskFree >= 0) faults.diskFree -= static_cast<int64_t>(bytes);
}

uint16_t RecordSizeOf(const RecordFile& file) { return file.RecordSize ? file.RecordSize : 128; }

}  // namespace

void ResetFiles() { faults = FileFaults{}; }

}  // namespace platform::detail

using namespace platform::detail;
using platform::FileOp;

namespace platform {
void SetDiskFree(int64_t bytes) { faults.diskFree = bytes < 0 ? -1 : bytes; }
void FailNext(FileOp op, uint16_t resultCode) { faults.failNext[static_cast<int>(op)] = resultCode; }
uint64_t BlockReadCalls() { return faults.blockReads; }
}  // namespace platform

uint16_t FileOpen(RecordFile& file, std::string_view name, uint16_t recordSize, bool readWrite) {
    CloseIfOpen(file.Handle);
    file.Name = std::string(name);
    file.RecordSize = recordSize ? recordSize : 128;
    file.FolderHandle = -1;
    if (uint16_t code = InjectedFailure(FileOp::Open)) return code;
    return OpenPath(name, readWrite ? O_RDWR : O_RDONLY, 0, file.Handle);
}

uint16_t FileCreate(RecordFile& file, std::string_view name, uint16_t recordSize) {
    CloseIfOpen(file.Handle);
    file.Name = std::string(name);
    file.RecordSize = recordSize ? recordSize : 128;
    file.FolderHandle = -1;
    if (uint16_t code = InjectedFailure(FileOp::Create)) return code;
    // Never over an existing file and never through a symbolic link, even one that
    // appeared after the program checked the name: the kernel decides atomically.
    return OpenPath(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, file.Handle);
}

uint16_t FolderOpen(Folder& folder, std::string_view name) {
    (void)FolderClose(folder);
    folder.Name = std::string(name);
    if (folder.Name.empty() || folder.Name.back() != '/') folder.Name += '/';
    uint16_t code = 0;
    if (BadName(name, code)) return code;
    const std::string path(name);
    int handle;
    do {
        handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) return errno == ENOTDIR ? FileResult::AccessDenied : OpenErrorCode(errno);
    folder.Handle = handle;
    return FileResult::Ok;
}

uint16_t FolderClose(Folder& folder) {
    if (folder.Handle < 0) return FileResult::FileNotOpen;
    ::close(folder.Handle);
    folder.Handle = -1;
    return FileResult::Ok;
}

size_t FolderLongestName(const Folder& folder) {
    constexpr size_t Usual = 255;
    const long most = folder.Handle >= 0 ? ::fpathconf(folder.Handle, _PC_NAME_MAX) : -1;
    return most > 0 ? static_cast<size_t>(most) : Usual;
}

uint16_t FileCreateIn(RecordFile& file, const Folder& folder, std::string_view leaf, uint16_t recordSize) {
    CloseIfOpen(file.Handle);
    file.Name = folder.Name + std::string(leaf);
    file.RecordSize = recordSize ? recordSize : 128;
    file.FolderHandle = -1;
    if (uint16_t code = InjectedFailure(FileOp::Create)) return code;
    if (folder.Handle < 0) return FileResult::InvalidHandle;
    // One component inside the folder, or nothing.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos ||
        leaf.find('\0') != std::string_view::npos) {
        return FileResult::PathNotFound;
    }
    const std::string name(leaf);
    int handle;
    do {
        handle =
            ::openat(folder.Handle, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) return errno == EEXIST ? FileResult::FileExists : OpenErrorCode(errno);
    file.Handle = handle;
    file.FolderHandle = folder.Handle;
    return FileResult::Ok;
}

uint16_t FileSizeRecords(RecordFile& file, int32_t& records) {
    records = 0;
    if (file.Handle < 0) return FileResult::FileNotOpen;
    if (uint16_t code = InjectedFailure(FileOp::Size)) return code;
    struct stat st {};
    if (::fstat(file.Handle, &st) != 0) return FileResult::DiskReadError;
    int64_t count = static_cast<int64_t>(st.st_size) / RecordSizeOf(file);
    records = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    return FileResult::Ok;
}

uint16_t FileModified(RecordFile& file, int64_t& seconds) {
    seconds = 0;
    if (file.Handle < 0) return FileResult::FileNotOpen;
    struct stat st {};
    if (::fstat(file.Handle, &st) != 0) return FileResult::DiskReadError;
    seconds = static_cast<int64_t>(st.st_mtime);
    return FileResult::Ok;
}

uint16_t FileModeBits(RecordFile& file, uint32_t& mode) {
    mode = 0;
    if (file.Handle < 0) return FileResult::FileNotOpen;
    struct stat st {};
    if (::fstat(file.Handle, &st) != 0) return FileResult::DiskReadError;
    mode = static_cast<uint32_t>(st.st_mode);
    return FileResult::Ok;
}

uint16_t FileSetModified(RecordFile& file, int64_t seconds) {
    if (file.Handle < 0) return FileResult::FileNotOpen;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (::futimens(file.Handle, times) != 0) return FileResult::AccessDenied;
    return FileResult::Ok;
}

uint16_t FileSeek(RecordFile& file, int32_t record) {
    if (file.Handle < 0) return FileResult::FileNotOpen;
    if (uint16_t code = InjectedFailure(FileOp::Seek)) return code;
    if (record < 0) return FileResult::DiskReadError;
    off_t at = static_cast<off_t>(record) * RecordSizeOf(file);
    if (::lseek(file.Handle, at, SEEK_SET) < 0) return FileResult::DiskReadError;
    return FileResult::Ok;
}

uint16_t BlockRead(RecordFile& file, void* buffer, uint16_t count, uint16_t& moved) {
    moved = 0;
    ++faults.blockReads;
    if (file.Handle < 0) return FileResult::FileNotOpen;
    if (uint16_t code = InjectedFailure(FileOp::Read)) return code;
    const size_t size = RecordSizeOf(file);
    ssize_t n = ReadFully(file.Handle, static_cast<uint8_t*>(buffer), count * size);
    if (n < 0) return FileResult::DiskReadError;
    moved = static_cast<uint16_t>(static_cast<size_t>(n) / size);
    return FileResult::Ok;
}

uint16_t BlockWrite(RecordFile& file, const void* buffer, uint16_t count, uint16_t& moved) {
    moved = 0;
    if (file.Handle < 0) return FileResult::FileNotOpen;
    if (uint16_t code = InjectedFailure(FileOp::Write)) return code;
    const size_t size = RecordSizeOf(file);
    // Only whole records that fit in what the disk has left.
    const size_t wanted = Allowed(count * size) / size * size;
    bool diskFull = false;
    ssize_t n = WriteFully(file.Handle, static_cast<const uint8_t*>(buffer), wanted, diskFull);
    if (n < 0) return FileResult::DiskWriteError;
    const size_t written = static_cast<size_t>(n);
    const size_t whole = written / size * size;
    if (whole != written) {
        // The disk filled inside a record: take the torn part back, so the file holds
        // only the records reported.
        off_t end = ::lseek(file.Handle, -static_cast<off_t>(written - whole), SEEK_CUR);
        if (end < 0 || ::ftruncate(file.Handle, end) != 0) return FileResult::DiskWriteError;
    }
    Spend(whole);
    moved = static_cast<uint16_t>(whole / size);
    return FileResult::Ok;
}

uint16_t FileClose(OpenFile& file) {
    if (file.Handle < 0) return FileResult::FileNotOpen;
    if (uint16_t code = InjectedFailure(FileOp::Close)) return code;
    int result = ::close(file.Handle);
    file.Handle = -1;
    // The descriptor is gone either way; a failure means data may not have reached
    // the disk, which the caller must hear about.
    return result == 0 || errno == EINTR ? FileResult::Ok : FileResult::DiskWriteError;
}

uint16_t FileErase(RecordFile& file) {
    if (uint16_t code = InjectedFailure(FileOp::Erase)) return code;
    uint16_t code = 0;
    if (BadName(file.Name, code)) return code;
    if (file.FolderHandle >= 0) {
        const std::string leaf = file.Name.substr(file.Name.find_last_of('/') + 1);
        if (::unlinkat(file.FolderHandle, leaf.c_str(), 0) != 0) return OpenErrorCode(errno);
        return FileResult::Ok;
    }
    if (::unlink(file.Name.c_str()) != 0) return OpenErrorCode(errno);
    return FileResult::Ok;
}

std::string CurrentDirectory() {
    std::string path(PATH_MAX, '\0');
    if (getcwd(path.data(), path.size()) == nullptr) return "";
    path.resize(std::strlen(path.c_str()));
    return path;
}

uint16_t TextTestOpen(std::string_view name) {
    if (uint16_t code = InjectedFailure(FileOp::Open)) return code;
    int fd = -1;
    uint16_t code = OpenPath(name, O_RDONLY, 0, fd);
    CloseIfOpen(fd);
    return code;
}

uint16_t TextCreate(TextFile& file, std::string_view name) {
    CloseIfOpen(file.Handle);
    file.Name = std::string(name);
    if (uint16_t code = InjectedFailure(FileOp::Create)) return code;
    return OpenPath(name, O_WRONLY | O_CREAT | O_TRUNC, 0666, file.Handle);
}

uint16_t TextAppend(TextFile& file, std::string_view name) {
    CloseIfOpen(file.Handle);
    file.Name = std::string(name);
    if (uint16_t code = InjectedFailure(FileOp::Open)) return code;
    return OpenPath(name, O_WRONLY | O_APPEND, 0, file.Handle);
}

uint16_t TextWriteLine(TextFile& file, std::string_view line) {
    if (file.Handle < 0) return FileResult::FileNotOpen;
    if (uint16_t code = InjectedFailure(FileOp::TextWrite)) return code;
    std::string text(line);
    text += "\r\n";
    // A text line is all or nothing: on a full disk it is a write failure.
    if (Allowed(text.size()) < text.size()) return FileResult::DiskWriteError;
    bool diskFull = false;
    ssize_t n = WriteFully(file.Handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), diskFull);
    if (n < 0 || static_cast<size_t>(n) != text.size()) return FileResult::DiskWriteError;
    Spend(text.size());
    return FileResult::Ok;
}
