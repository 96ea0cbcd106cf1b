// Several files in one run: YMODEM batches between kestrels and with lrzsz's sb and rb,
// into a folder, and a crafted sender whose headers name files a receiver must not
// create as they are written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The files of every batch: empty, one byte, and 70 KB (more than one 64-block write),
// each with its own modification time.
struct BatchFileSpec {
    const char* Name;
    size_t Bytes;
    time_t Modified;
};
constexpr BatchFileSpec Files[] = {
    {"zero.bin", 0, 1000000000},
    {"one.bin", 1, 1100000000},
    {"big.bin", 70 * 1024, 1200000000},
};

void WriteBatch(const fs::path& folder) {
    fs::create_directories(folder);
    uint32_t seed = 40;
    for (const BatchFileSpec& f : Files) {
        const std::string path = (folder / f.Name).string();
        WriteFile(path, RandomBytes(f.Bytes, seed++));
        const timespec times[2] = {{f.Modified, 0}, {f.Modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

time_t ModifiedOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Every file of the batch in folder, byte for byte, with its time.
void ExpectBatchIn(const fs::path& from, const fs::path& folder) {
    for (const BatchFileSpec& f : Files) {
        SCOPED_TRACE(f.Name);
        ASSERT_TRUE(fs::exists(folder / f.Name));
        EXPECT_EQ(ReadFile((folder / f.Name).string()), ReadFile((from / f.Name).string()));
        EXPECT_EQ(ModifiedOf(folder / f.Name), f.Modified);
    }
}

enum class Peer { Kestrel, Lrzsz };

struct Route {
    const char* Name;
    Peer Sender;
    Peer Receiver;
    std::vector<std::string> Switches;  // kestrel's, on the send
    const char* Tool = "";              // the lrzsz program at the other end
    const char* Mode = "Ymodem";        // in kestrel's summary line
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.Name; }

class Batches : public ::testing::TestWithParam<Route> {};

// A batch of three files, sent by kestrel or sb, received by kestrel into a folder or by
// rb in an empty one. A kestrel receive finds one of the names taken: that file stays as
// it was, the batch's copy is stored as NAME.1, and the lines after the run say so.
TEST_P(Batches, EveryFileArrivesWholeWithItsTime) {
    const Route& r = GetParam();
    if ((r.Sender == Peer::Lrzsz || r.Receiver == Peer::Lrzsz) && !HaveProgram(r.Tool))
        GTEST_SKIP() << "lrzsz (" << r.Tool << ") is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    WriteBatch(dir.Path() / "from");
    fs::create_directory(dir.Path() / "to");
    if (r.Receiver == Peer::Kestrel) WriteFile(dir / "to/one.bin", {'o', 'l', 'd'});

    std::vector<std::string> names;
    for (const BatchFileSpec& f : Files) names.push_back(std::string("from/") + f.Name);
    std::optional<Process> kestrelSender;
    std::optional<PipedTool> sb;
    if (r.Sender == Peer::Kestrel) {
        std::vector<std::string> args = {"S1"};
        args.insert(args.end(), names.begin(), names.end());
        args.insert(args.end(), r.Switches.begin(), r.Switches.end());
        kestrelSender.emplace(StartKestrel(dir, args, cable.A(), "sender"));
    } else {
        std::vector<std::string> argv = {r.Tool};
        argv.insert(argv.end(), names.begin(), names.end());
        SpawnOptions o;
        o.Argv = argv;
        o.Cwd = dir.Path().string();
        o.StderrPath = dir / "sb.err";
        sb.emplace(o, cable.A());
    }
    Pause(1s);
    std::optional<Process> kestrelReceiver;
    std::optional<PipedTool> rb;
    if (r.Receiver == Peer::Kestrel) {
        kestrelReceiver.emplace(StartKestrel(dir, {"R1", "to/"}, cable.B(), "receiver"));
    } else {
        SpawnOptions o;
        o.Argv = {r.Tool};
        o.Cwd = dir / "to";
        o.StderrPath = dir / "rb.err";
        rb.emplace(o, cable.B());
    }
    if (kestrelReceiver) {
        EXPECT_EQ(kestrelReceiver->WaitOrKill(120s), 0) << ReadText(dir / "receiver.out");
    }
    if (rb) {
        EXPECT_EQ(rb->WaitOrKill(120s), 0) << ReadText(dir / "rb.err");
    }
    if (kestrelSender) {
        EXPECT_EQ(kestrelSender->WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    }
    if (sb) {
        EXPECT_EQ(sb->WaitOrKill(30s), 0) << ReadText(dir / "sb.err");
    }

    const bool zmodem = std::string(r.Mode) == "Zmodem";
    if (r.Receiver == Peer::Lrzsz) {
        ExpectBatchIn(dir.Path() / "from", dir.Path() / "to");
    } else if (zmodem) {
        // one.bin was there: untouched, skipped with ZSKIP, and the sender went on.
        EXPECT_EQ(ReadText(dir / "to/one.bin"), "old");
        EXPECT_FALSE(fs::exists(dir / "to/one.bin.1"));
        fs::copy_file(dir.Path() / "from/one.bin", dir.Path() / "to/one.bin",
                      fs::copy_options::overwrite_existing);
        ::utimensat(AT_FDCWD, (dir / "to/one.bin").c_str(),
                    std::array<timespec, 2>{{{1100000000, 0}, {1100000000, 0}}}.data(), 0);
        ExpectBatchIn(dir.Path() / "from", dir.Path() / "to");
        const std::string out = ReadText(dir / "receiver.out");
        for (const char* line : {"KESTREL: received 2 files into to/, 1 skipped: exists, Zmodem.\n",
                                 "\n  zero.bin, 0 bytes, ok\n", "\n  one.bin, 0 bytes, skipped: exists\n",
                                 "\n  big.bin, 71680 bytes, ok\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
    } else {
        // one.bin was there: untouched; the batch's one.bin is one.bin.1.
        EXPECT_EQ(ReadText(dir / "to/one.bin"), "old");
        fs::rename(dir.Path() / "to/one.bin.1", dir.Path() / "to/one.bin");
        ExpectBatchIn(dir.Path() / "from", dir.Path() / "to");
        const std::string out = ReadText(dir / "receiver.out");
        for (const char* line :
             {"KESTREL: received 3 files into to/, 1 stored under a numbered name, ",
              "\n  zero.bin, 0 bytes, ok\n", "\n  one.bin.1, 1 bytes, stored as one.bin.1 (one.bin exists)\n",
              "\n  big.bin, 71680 bytes, ok\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
    }
    if (kestrelSender && !(zmodem && r.Receiver == Peer::Kestrel)) {
        const std::string out = ReadText(dir / "sender.out");
        EXPECT_NE(out.find(std::string("KESTREL: sent 3 files, ") + r.Mode +
                           ".\n  from/zero.bin, 0 bytes, ok\n  from/one.bin, 1 bytes, ok\n  from/big.bin, "
                           "71680 bytes, ok\n"),
                  std::string::npos)
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Batches,
    ::testing::Values(Route{"KestrelToKestrel", Peer::Kestrel, Peer::Kestrel, {"/YK"}},
                      Route{"KestrelZmodemToKestrel", Peer::Kestrel, Peer::Kestrel, {"/Z"}, "", "Zmodem"},
                      // A folder receive offers ZRINIT first, as rz does: sz answers it, and
                      // so does sb, which takes it up as lrzsz's tools all do.
                      Route{"SzToKestrel", Peer::Lrzsz, Peer::Kestrel, {}, "sz", "Zmodem"},
                      Route{"SbToKestrel", Peer::Lrzsz, Peer::Kestrel, {}, "sb", "Zmodem"},
                      Route{"KestrelToRb", Peer::Kestrel, Peer::Lrzsz, {"/Y"}, "rb"},
                      Route{"KestrelOneKToRb", Peer::Kestrel, Peer::Lrzsz, {"/YK"}, "rb"},
                      Route{"KestrelZmodemToRz", Peer::Kestrel, Peer::Lrzsz, {"/Z"}, "rz", "Zmodem"}),
    [](const auto& info) { return std::string(info.param.Name); });

// rz holds one of the names already: it answers ZSKIP, kestrel goes on with the next
// file, the one there stays as it was, and the run succeeds with the skip named.
TEST(ZmodemBatch, AFileTheReceiverHasIsSkipped) {
    if (!HaveProgram("rz")) GTEST_SKIP() << "lrzsz (rz) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    WriteBatch(dir.Path() / "from");
    fs::create_directory(dir.Path() / "to");
    WriteFile(dir / "to/one.bin", {'o', 'l', 'd'});
    Process sender =
        StartKestrel(dir, {"S1", "from/zero.bin", "from/one.bin", "from/big.bin", "/Z"}, cable.A(), "sender");
    Pause(1s);
    SpawnOptions o;
    o.Argv = {"rz"};
    o.Cwd = dir / "to";
    o.StderrPath = dir / "rz.err";
    PipedTool rz(o, cable.B());
    EXPECT_EQ(rz.WaitOrKill(60s), 0) << ReadText(dir / "rz.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadText(dir / "to/one.bin"), "old");
    EXPECT_EQ(ReadFile(dir / "to/big.bin"), ReadFile(dir / "from/big.bin"));
    const std::string out = ReadText(dir / "sender.out");
    EXPECT_NE(out.find("KESTREL: sent 2 files, 1 skipped: the receiver has them, Zmodem.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  from/one.bin, 0 bytes, skipped: exists\n"), std::string::npos) << out;
}

struct CutCase {
    const char* Name;
    std::vector<std::string> SenderArgs;
    std::vector<std::string> CableArgs;
    std::vector<std::string> Kept;  // in the folder afterwards, every other name gone
    const char* Says;               // in the receiver's output
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.Name; }

class BatchCut : public ::testing::TestWithParam<CutCase> {};

// A receive into a folder that does not complete: a line that hangs up in the third
// file keeps the two before it, whole, and removes the third. Both sides fail.
TEST_P(BatchCut, KeepsOnlyWholeFiles) {
    const CutCase& c = GetParam();
    TempDir dir;
    Cable cable(dir, c.CableArgs);
    ASSERT_TRUE(cable.Ready());
    WriteBatch(dir.Path() / "from");
    fs::create_directory(dir.Path() / "to");
    Process sender = StartKestrel(dir, c.SenderArgs, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "to"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 1) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(60s), 1) << ReadText(dir / "sender.out");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.Path() / "to"))
        found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.Kept);
    for (const std::string& name : c.Kept) {
        EXPECT_EQ(ReadFile(dir / ("to/" + name)), ReadFile(dir / ("from/" + name))) << name;
    }
    EXPECT_NE(ReadText(dir / "receiver.out").find(c.Says), std::string::npos)
        << ReadText(dir / "receiver.out");
}

INSTANTIATE_TEST_SUITE_P(Lines, BatchCut,
                         ::testing::Values(CutCase{
                             "HangupInTheThirdFile",
                             {"S1", "from/zero.bin", "from/one.bin", "from/big.bin", "/YK"},
                             {"--hangup-after-bytes", "40000"},
                             {"one.bin", "zero.bin"},
                             "KESTREL: receive FAILED: 2 files into to/, Ymodem (carrier lost)."}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A YMODEM sender written here, so that its headers can say what no tool would write.
class CraftedSender {
public:
    explicit CraftedSender(const std::string& line) {
        fd_ = ::open(line.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~CraftedSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Open() const { return fd_ >= 0; }

    // The next byte within ms, -1 for none.
    int Read(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        uint8_t b = 0;
        return ::read(fd_, &b, 1) == 1 ? b : -1;
    }
    // Waits for one of the bytes wanted, passing over others; -1 after ms of nothing.
    int Await(const std::string& wanted, int ms = 10000) {
        for (;;) {
            const int b = Read(ms);
            if (b < 0 || wanted.find(static_cast<char>(b)) != std::string::npos) return b;
        }
    }
    void Block(uint8_t number, std::vector<uint8_t> data) {
        // A 1K block where 128 bytes cannot hold it (a long name).
        const bool longBlock = data.size() > 128;
        data.resize(longBlock ? 1024 : 128, number == 0 ? 0 : 0x1A);
        std::vector<uint8_t> packet = {static_cast<uint8_t>(longBlock ? 0x02 : 0x01), number,
                                       static_cast<uint8_t>(0xFF - number)};
        packet.insert(packet.end(), data.begin(), data.end());
        uint16_t crc = 0;
        for (uint8_t b : data) {
            crc ^= static_cast<uint16_t>(b << 8);
            for (int i = 0; i < 8; ++i)
                crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
        }
        packet.push_back(static_cast<uint8_t>(crc >> 8));
        packet.push_back(static_cast<uint8_t>(crc));
        (void)!::write(fd_, packet.data(), packet.size());
    }
    void Byte(uint8_t b) { (void)!::write(fd_, &b, 1); }
    // A file of one block under the header's name; false when the receiver refused it.
    bool File(const std::string& name, const std::string& text) {
        std::vector<uint8_t> header(name.begin(), name.end());
        header.push_back(0);
        const std::string size = std::to_string(text.size());
        header.insert(header.end(), size.begin(), size.end());
        Block(0, header);
        if (Await("\x06\x18") != 0x06 || Await("C") != 'C') return false;
        Block(1, std::vector<uint8_t>(text.begin(), text.end()));
        if (Await("\x06\x18") != 0x06) return false;
        Byte(0x04);
        Await("\x15\x06");
        Byte(0x04);
        return Await("\x06") == 0x06 && Await("C") == 'C';
    }

private:
    int fd_ = -1;
};

// Headers that climb out of the folder, name another one, hide the file, clear the
// screen and ring the bell, break the line, or name nothing: every file lands in the
// folder under a name made safe, nothing lands outside it, no control byte reaches the
// screen or the error output, and the name that names nothing ends the batch there,
// the files before it kept.
TEST(CraftedBatch, HostileNamesLandSafelyInsideTheFolder) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    fs::create_directory(dir.Path() / "in");
    const std::string outside = dir / "outside.txt";
    struct Offered {
        std::string name, stored;
    };
    const std::vector<Offered> offered = {
        {"../escape.txt", "escape.txt"},
        {outside, "outside.txt"},
        {"a/b/c.txt", "c.txt"},
        {".hidden", "hidden"},
        {"\x1B[2J\a\x9B"
         "31mbell.txt",
         "_[2J__31mbell.txt"},
        {"two\nlines", "two_lines"},
        {std::string(300, 'n'), std::string(255, 'n')},
    };
    CraftedSender sender(cable.A());
    ASSERT_TRUE(sender.Open());
    Process receiver = StartKestrel(dir, {"R1", "in/"}, cable.B(), "receiver");
    ASSERT_EQ(sender.Await("C", 20000), 'C');
    for (const Offered& o : offered) ASSERT_TRUE(sender.File(o.name, "data of " + o.stored)) << o.stored;
    // Nothing is left of "..": the receiver refuses it and ends the batch.
    std::vector<uint8_t> header = {'.', '.', 0, '5'};
    sender.Block(0, header);
    EXPECT_EQ(sender.Await("\x18"), 0x18);
    EXPECT_EQ(receiver.WaitOrKill(60s), 1) << ReadText(dir / "receiver.out");

    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.Path() / "in"))
        found.push_back(entry.path().filename());
    EXPECT_EQ(found.size(), offered.size());
    for (const Offered& o : offered) {
        SCOPED_TRACE(o.stored);
        EXPECT_EQ(ReadText(dir / ("in/" + o.stored)), "data of " + o.stored);
    }
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir / "a"));
    const std::string out = ReadText(dir / "receiver.out") + ReadText(dir / "receiver.err");
    for (char control : {'\x1B', '\a', '\x9B'})
        EXPECT_EQ(out.find(control), std::string::npos) << int(control);
    EXPECT_NE(out.find("  escape.txt, 18 bytes, ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  _[2J__31mbell.txt, 25 bytes, ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("failed: the sender's file name cannot be used"), std::string::npos) << out;
}

// A cancel in the third file (SIGINT, as Ctrl-C): the two finished files stay, whole, the
// one in progress is removed, and both sides fail.
TEST(BatchCancel, KeepsTheFinishedFilesAndRemovesTheOneInProgress) {
    TempDir dir;
    Cable cable(dir, {"--baud", "115200"});
    ASSERT_TRUE(cable.Ready());
    WriteBatch(dir.Path() / "from");
    fs::create_directory(dir.Path() / "to");
    Process sender = StartKestrel(dir, {"S1", "from/zero.bin", "from/one.bin", "from/big.bin", "/YK"},
                                  cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "to/"}, cable.B(), "receiver");
    // big.bin takes about six seconds at this speed: the cancel lands inside it.
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadText(dir / "receiver.out").find("big.bin (3 of 3)") != std::string::npos; }, 30s))
        << ReadText(dir / "receiver.out");
    Pause(2s);
    receiver.Signal(SIGINT);
    EXPECT_EQ(receiver.WaitOrKill(30s), 1) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 1) << ReadText(dir / "sender.out");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.Path() / "to"))
        found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"one.bin", "zero.bin"}));
    EXPECT_EQ(ReadFile(dir / "to/one.bin"), ReadFile(dir / "from/one.bin"));
    EXPECT_NE(ReadText(dir / "receiver.out").find("  big.bin, "), std::string::npos)
        << ReadText(dir / "receiver.out");
}

// An XMODEM sender into a folder has no name to give: it is cancelled at its first
// block, and nothing is left in the folder.
TEST(CraftedBatch, XmodemSenderIntoAFolderLeavesNothing) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    fs::create_directory(dir.Path() / "in");
    CraftedSender sender(cable.A());
    ASSERT_TRUE(sender.Open());
    Process receiver = StartKestrel(dir, {"R1", "in/"}, cable.B(), "receiver");
    ASSERT_EQ(sender.Await("C", 20000), 'C');
    sender.Block(1, {'d', 'a', 't', 'a'});
    EXPECT_EQ(sender.Await("\x18"), 0x18);
    EXPECT_EQ(receiver.WaitOrKill(60s), 1) << ReadText(dir / "receiver.out");
    EXPECT_TRUE(fs::is_empty(dir.Path() / "in"));
    const std::string out = ReadText(dir / "receiver.out");
    EXPECT_NE(out.find("KESTREL: receive FAILED: nothing received into in/ (the sender gave no file name"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace e2e
