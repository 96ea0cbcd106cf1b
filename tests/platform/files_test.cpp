// Files of the virtual PC on the host's file system: DOS result codes, exclusive
// create, record counts at the end of a file and on a full disk, fault injection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bench.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using platform::FileOp;

// These tests run the record, text and folder file functions against real files in a temporary
// directory that each test gets for itself. SetUp makes the directory and TearDown removes it with
// whatever the test left there. Put and Get use plain streams, so contents are prepared and
// checked without the functions under test. Disk limits and failures are set through calls in the
// platform namespace and act on the file operations that follow.
class Files : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kestrel-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Path(const std::string& name) const { return (dir / name).string(); }
    void Put(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the next call opens it.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string Get(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        // The empty braces are the end iterator. A file that can't be opened reads as an empty
        // string.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    platform::Bench bench;
    fs::path dir;
};

TEST_F(Files, OpenResultCodes) {
    Put("plain", "x");
    fs::create_directory(dir / "sub");
    struct Case {
        std::string name;
        uint16_t code;
    };
    // The length 7 keeps the NUL and the x in the name; taken as a C string it would end early and
    // ask for "plain". A directory needs a check of its own, because POSIX open accepts one for
    // reading.
    const Case cases[] = {
        {Path("plain"), FileResult::Ok},
        {Path("missing"), FileResult::FileNotFound},
        {Path("nodir/file"), FileResult::FileNotFound},
        {Path("plain/file"), FileResult::PathNotFound},  // a file used as a directory
        {Path("sub"), FileResult::AccessDenied},         // a directory is not a file
        {std::string("plain\0x", 7), FileResult::PathNotFound},
        {"", FileResult::FileNotFound},
        {Path(std::string(300, 'n')), FileResult::NameTooLong},  // one part over the system's limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordFile f;
        EXPECT_EQ(FileOpen(f, c.name, 128, false), c.code);
        // The handle is non-negative exactly when the open succeeded, so a failed open leaves the
        // record visibly closed.
        EXPECT_EQ(f.Handle >= 0, c.code == FileResult::Ok);
        FileClose(f);
        EXPECT_EQ(TextTestOpen(c.name), c.code);
    }
}

TEST_F(Files, ReadWriteOpenOfAReadOnlyFileIsDenied) {
    // Permission bits don't hold root back, so the denial below could not be seen.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    Put("ro", "x");
    chmod(Path("ro").c_str(), 0444);
    RecordFile f;
    EXPECT_EQ(FileOpen(f, Path("ro"), 1, true), FileResult::AccessDenied);
    // The same record is used again after the denied open: the failure leaves nothing behind that
    // stops a read-only open.
    EXPECT_EQ(FileOpen(f, Path("ro"), 1, false), FileResult::Ok);
    FileClose(f);
}

TEST_F(Files, CreateRefusesAnExistingNameAndASymlink) {
    Put("exists", "keep");
    fs::create_symlink(Path("target"), dir / "dangling");  // would create "target"
    Put("victim", "keep");
    fs::create_symlink(Path("victim"), dir / "link");
    // A name counts as taken even when it is a symlink, whether its target exists or not. The
    // checks after the loop show that no link was followed: "target" was not made and "victim"
    // keeps its bytes.
    for (const char* name : {"exists", "dangling", "link"}) {
        SCOPED_TRACE(name);
        RecordFile f;
        EXPECT_EQ(FileCreate(f, Path(name), 128), FileResult::AccessDenied);
        EXPECT_LT(f.Handle, 0);
    }
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_EQ(Get("exists"), "keep");
    EXPECT_EQ(Get("victim"), "keep");

    RecordFile f;
    ASSERT_EQ(FileCreate(f, Path("new"), 128), FileResult::Ok);
    EXPECT_EQ(f.Name, Path("new"));
    EXPECT_EQ(FileClose(f), FileResult::Ok);
    // The first close gives up the handle, so a second one has nothing to close and says so.
    EXPECT_EQ(FileClose(f), FileResult::FileNotOpen);
}

TEST_F(Files, ReadAtTheEndMovesTheWholeRecordsThere) {
    std::string bytes(300, '\0');
    // Each byte holds its own offset modulo 256, so a byte in the buffer tells which part of the
    // file it came from.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    Put("data", bytes);
    RecordFile f;
    ASSERT_EQ(FileOpen(f, Path("data"), 128, false), FileResult::Ok);
    int32_t records = -1;
    EXPECT_EQ(FileSizeRecords(f, records), FileResult::Ok);
    // 300 / 128 gives 2 whole records; the 44 bytes left over are not counted.
    EXPECT_EQ(records, 2);

    // The 0xEE fill shows how far the read wrote: bytes 0 to 299 change, and byte 300 must still
    // hold the fill.
    std::vector<uint8_t> buffer(64 * 128, 0xEE);
    uint16_t moved = 99;
    EXPECT_EQ(BlockRead(f, buffer.data(), 64, moved), FileResult::Ok);
    EXPECT_EQ(moved, 2);
    // The partial third record is in the buffer too; nothing after it is touched.
    EXPECT_EQ(0, memcmp(buffer.data(), bytes.data(), 300));
    EXPECT_EQ(buffer[300], 0xEE);
    // Reading at the end is not an error. The result is Ok with a count of 0, so a caller finds
    // the end by the count.
    EXPECT_EQ(BlockRead(f, buffer.data(), 64, moved), FileResult::Ok);
    EXPECT_EQ(moved, 0);

    EXPECT_EQ(FileSeek(f, 1), FileResult::Ok);
    EXPECT_EQ(BlockRead(f, buffer.data(), 1, moved), FileResult::Ok);
    EXPECT_EQ(moved, 1);
    // Seeking counts in records: record 1 starts at offset 128, and the byte there has the value
    // 128.
    EXPECT_EQ(buffer[0], 128);
    // Only the three BlockRead calls count, including the one that moved nothing; the size query
    // and the seek add none.
    EXPECT_EQ(platform::BlockReadCalls(), 3u);
    FileClose(f);
}

TEST_F(Files, FullDiskWritesTheWholeRecordsThatFit) {
    RecordFile f;
    ASSERT_EQ(FileCreate(f, Path("out"), 128), FileResult::Ok);
    std::vector<uint8_t> block(64 * 128, 'a');
    uint16_t moved = 0;
    // 484 bytes are free. Two records take 256 and leave 228, one more fits and leaves 100, and
    // then no whole record fits. Every write returns Ok, so a caller must compare the count with
    // what it asked for.
    platform::SetDiskFree(3 * 128 + 100);
    EXPECT_EQ(BlockWrite(f, block.data(), 2, moved), FileResult::Ok);
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(BlockWrite(f, block.data(), 64, moved), FileResult::Ok);  // room for one more
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(BlockWrite(f, block.data(), 1, moved), FileResult::Ok);
    EXPECT_EQ(moved, 0);
    FileClose(f);
    EXPECT_EQ(fs::file_size(dir / "out"), 3u * 128);  // whole records only

    // A disk the system itself reports full (ENOSPC) is the same: a count, not an error.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    platform::SetDiskFree(-1);
    RecordFile full;
    // This is an open and not a create, since FileCreate refuses a name that exists.
    ASSERT_EQ(FileOpen(full, "/dev/full", 128, true), FileResult::Ok);
    moved = 9;
    EXPECT_EQ(BlockWrite(full, block.data(), 4, moved), FileResult::Ok);
    EXPECT_EQ(moved, 0);
    FileClose(full);
}

TEST_F(Files, FailNextFailsOneOperationOfItsKind) {
    Put("data", std::string(256, 'd'));
    RecordFile f;
    // The failure is used up by the first open, so the same call right after it succeeds.
    platform::FailNext(FileOp::Open, FileResult::TooManyOpenFiles);
    EXPECT_EQ(FileOpen(f, Path("data"), 128, false), FileResult::TooManyOpenFiles);
    ASSERT_EQ(FileOpen(f, Path("data"), 128, false), FileResult::Ok);

    uint8_t buffer[256];
    uint16_t moved = 7;
    platform::FailNext(FileOp::Read, FileResult::DiskReadError);
    EXPECT_EQ(BlockRead(f, buffer, 2, moved), FileResult::DiskReadError);
    // A failed read sets the count to 0 instead of leaving the old 7. The file position stays too:
    // the retry still gets both records.
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(BlockRead(f, buffer, 2, moved), FileResult::Ok);  // nothing was consumed
    EXPECT_EQ(moved, 2);
    FileClose(f);

    RecordFile out;
    ASSERT_EQ(FileCreate(out, Path("out"), 128), FileResult::Ok);
    platform::FailNext(FileOp::Write, FileResult::DiskWriteError);
    EXPECT_EQ(BlockWrite(out, buffer, 2, moved), FileResult::DiskWriteError);
    platform::FailNext(FileOp::Close, FileResult::DiskWriteError);
    // A close that fails leaves the file open, which is why the second close returns Ok here and
    // not FileNotOpen.
    EXPECT_EQ(FileClose(out), FileResult::DiskWriteError);
    EXPECT_EQ(FileClose(out), FileResult::Ok);
    // The failed write put nothing in the file, not even part of a record.
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
}

TEST_F(Files, OperationsOnAFileNotOpen) {
    RecordFile f;
    int32_t records = 0;
    uint8_t buffer[128];
    uint16_t moved = 5;
    EXPECT_EQ(FileSizeRecords(f, records), FileResult::FileNotOpen);
    EXPECT_EQ(FileSeek(f, 0), FileResult::FileNotOpen);
    EXPECT_EQ(BlockRead(f, buffer, 1, moved), FileResult::FileNotOpen);
    EXPECT_EQ(BlockWrite(f, buffer, 1, moved), FileResult::FileNotOpen);
    // The 5 from above must be gone: a caller that looks only at the count sees that nothing
    // moved.
    EXPECT_EQ(moved, 0);
    TextFile t;
    EXPECT_EQ(TextWriteLine(t, "x"), FileResult::FileNotOpen);
    EXPECT_EQ(FileClose(t), FileResult::FileNotOpen);
}

TEST_F(Files, EraseByName) {
    Put("gone", "x");
    RecordFile f;
    // Erasing goes by the name alone; the record was never opened.
    f.Name = Path("gone");
    EXPECT_EQ(FileErase(f), FileResult::Ok);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_EQ(FileErase(f), FileResult::FileNotFound);
}

TEST_F(Files, TextLinesEndInCrLfAndAppendKeepsWhatWasThere) {
    TextFile t;
    // Appending doesn't create a missing file, so the log has to be created first.
    EXPECT_EQ(TextAppend(t, Path("log")), FileResult::FileNotFound);
    ASSERT_EQ(TextCreate(t, Path("log")), FileResult::Ok);
    EXPECT_EQ(TextWriteLine(t, ""), FileResult::Ok);
    EXPECT_EQ(TextWriteLine(t, "first"), FileResult::Ok);
    EXPECT_EQ(FileClose(t), FileResult::Ok);
    ASSERT_EQ(TextAppend(t, Path("log")), FileResult::Ok);
    EXPECT_EQ(TextWriteLine(t, "second"), FileResult::Ok);
    EXPECT_EQ(FileClose(t), FileResult::Ok);
    EXPECT_EQ(Get("log"), "\r\nfirst\r\nsecond\r\n");

    // On a full disk a line is not written at all, and that is a write failure.
    ASSERT_EQ(TextAppend(t, Path("log")), FileResult::Ok);
    // "third" with its CR LF needs 7 bytes and 4 are free. BlockWrite would give a short count; a
    // text line is all or nothing.
    platform::SetDiskFree(4);
    EXPECT_EQ(TextWriteLine(t, "third"), FileResult::DiskWriteError);
    FileClose(t);
    EXPECT_EQ(Get("log"), "\r\nfirst\r\nsecond\r\n");
}

TEST_F(Files, CreatedFilesTakeTheUmask) {
    // The umask belongs to the whole process, so the old one is put back after the create. 0666
    // without the bits of 027 gives 0640.
    mode_t old = umask(027);
    RecordFile f;
    ASSERT_EQ(FileCreate(f, Path("masked"), 128), FileResult::Ok);
    FileClose(f);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(Path("masked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace

namespace {

// A file made in a folder by a name from elsewhere stays in the folder, never replaces
// or follows what is there, and is erased where it was made.
TEST_F(Files, CreateInFolderStaysInside) {
    Put("taken", "keep");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "outside", dir / "link");
    Folder folder;
    ASSERT_EQ(FolderOpen(folder, dir.string()), FileResult::Ok);
    EXPECT_EQ(folder.Name, dir.string() + "/");
    struct Case {
        std::string leaf;
        uint16_t code;
    };
    // A taken name gives FileExists here, where FileCreate gives AccessDenied. Names that are
    // empty, are a dot name or lead through another directory are refused before they can reach
    // outside the folder.
    const Case cases[] = {
        {"new", FileResult::Ok},
        {"taken", FileResult::FileExists},
        {"sub", FileResult::FileExists},
        {"link", FileResult::FileExists},  // a dangling link is a taken name, never followed
        {"../escape", FileResult::PathNotFound},
        {"..", FileResult::PathNotFound},
        {".", FileResult::PathNotFound},
        {"", FileResult::PathNotFound},
        {std::string(300, 'n'), FileResult::NameTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        RecordFile file;
        EXPECT_EQ(FileCreateIn(file, folder, c.leaf, 128), c.code);
        if (c.code == FileResult::Ok) {
            EXPECT_EQ(FileClose(file), FileResult::Ok);
        }
    }
    EXPECT_EQ(Get("taken"), "keep");
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    EXPECT_GE(FolderLongestName(folder), 255u);

    // Erased in the folder it was made in, even after the folder was renamed.
    RecordFile file;
    ASSERT_EQ(FileCreateIn(file, folder, "gone", 128), FileResult::Ok);
    FileClose(file);
    // The path the file was made under no longer exists now, so the erase can only work through
    // the open folder.
    fs::rename(dir, dir.string() + "-moved");
    EXPECT_EQ(FileErase(file), FileResult::Ok);
    EXPECT_FALSE(fs::exists(dir.string() + "-moved/gone"));
    // The old name has to come back, because TearDown removes the directory by that name.
    fs::rename(dir.string() + "-moved", dir);
    FolderClose(folder);

    Folder none;
    EXPECT_EQ(FolderOpen(none, Path("missing")), FileResult::FileNotFound);
    EXPECT_EQ(FolderOpen(none, Path("taken")), FileResult::AccessDenied);
}

}  // namespace
