// Awkward input from the command line and the environment, answered clearly: file names
// that are only names (spaces, leading dashes, control characters), places the program
// may not write, and COM wiring that cannot be used. Cases that need a user without
// root's powers run the program as nobody (setpriv); they skip where that is not possible.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct NameCase {
    const char* what;
    std::string name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class OddNames : public ::testing::TestWithParam<NameCase> {};

// The name is used as a file name and nothing else: the file arrives under exactly
// that name, and nothing else is created.
TEST_P(OddNames, ArriveUnderTheirOwnName) {
    const std::string name = GetParam().name;
    TempDir sendDir;
    TempDir recvDir;
    Cable cable(sendDir);
    ASSERT_TRUE(cable.Ready());
    const auto data = RandomBytes(1000, 3);
    WriteFile(sendDir / name, data);
    Process sender = StartKestrel(sendDir, {"S1", name}, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(recvDir, {"R1", name}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(recvDir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(sendDir / "sender.out");
    EXPECT_EQ(ReadFile(recvDir / name), PaddedToBlock(data));
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(recvDir.Path())) {
        made.push_back(entry.path().filename().string());
    }
    std::sort(made.begin(), made.end());
    std::vector<std::string> expected = {name, "receiver.err", "receiver.out"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(made, expected);
    // No byte of the name reaches the output as a control character.
    const std::string out = ReadText(recvDir / "receiver.out");
    for (char c : out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << out;
}

INSTANTIATE_TEST_SUITE_P(Kestrel, OddNames,
                         ::testing::Values(NameCase{"Spaces", "my file.bin"},
                                           NameCase{"LeadingDash", "-rf.bin"},
                                           NameCase{"ControlCharacters", "a\x01\x1b[2Jb.bin"}),
                         [](const auto& info) { return std::string(info.param.what); });

// Runs kestrel as nobody in dir, COM1 wired to line; its output in dir/tag.out/.err.
Process StartAsNobody(const std::string& dir, const std::vector<std::string>& args, const std::string& line,
                      const std::string& outDir, const std::string& tag) {
    SpawnOptions o;
    o.Argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KESTREL_BINARY};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Env = {"KESTREL_COM1=" + line};
    o.Cwd = dir;
    o.StdoutPath = outDir + "/" + tag + ".out";
    o.StderrPath = outDir + "/" + tag + ".err";
    return Process(o);
}

bool CanDropToNobody() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

// A receive into a directory the user may not write: no file, a failed exit, and the
// summary says so; the sender is not left hanging on a receiver that never starts.
TEST(ReadOnlyPlaces, ReceiveIntoAReadOnlyDirectoryFails) {
    if (!CanDropToNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    TempDir dir;
    TempDir out;
    chmod(dir.Path().c_str(), 0755);  // owned by root: nobody may not write here
    chmod(out.Path().c_str(), 0777);
    Cable cable(out);
    ASSERT_TRUE(cable.Ready());
    chmod(cable.B().c_str(), 0666);
    Process receiver =
        StartAsNobody(dir.Path().string(), {"R1", "recv.bin"}, cable.B(), out.Path().string(), "r");
    EXPECT_EQ(receiver.WaitOrKill(20s), 1) << ReadText(out / "r.out") << ReadText(out / "r.err");
    EXPECT_FALSE(FileExists(dir / "recv.bin"));
    EXPECT_NE(ReadText(out / "r.out").find("KESTREL: receive FAILED: recv.bin could not be created."),
              std::string::npos)
        << ReadText(out / "r.out");
    // The error output says why, where the summary line cannot.
    EXPECT_NE(ReadText(out / "r.err").find("kestrel: recv.bin cannot be created: access denied"),
              std::string::npos)
        << ReadText(out / "r.err");
}

// The error log cannot be written: the failed take-over still ends with the exit code
// of a failure, the log's entry goes to the error output instead, and nothing is left
// half-written.
TEST(ReadOnlyPlaces, ErrorLogInAReadOnlyDirectoryIsToldOnTheErrorOutput) {
    if (!CanDropToNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    TempDir dir;
    TempDir out;
    chmod(dir.Path().c_str(), 0755);
    chmod(out.Path().c_str(), 0777);
    Process p = StartAsNobody(dir.Path().string(), {"R1", "recv.bin"}, dir / "no-such-port",
                              out.Path().string(), "r");
    EXPECT_EQ(p.WaitOrKill(20s), 1) << ReadText(out / "r.err");
    EXPECT_NE(ReadText(out / "r.out").find("Initialization Failed!"), std::string::npos)
        << ReadText(out / "r.out");
    EXPECT_NE(ReadText(out / "r.err").find("KESTREL.ERR cannot be written"), std::string::npos)
        << ReadText(out / "r.err");
    EXPECT_FALSE(FileExists(dir / "KESTREL.ERR"));
    EXPECT_FALSE(FileExists(dir / "recv.bin"));
}

// A device the user may not open: one clear line naming it and the reason, then the
// port reads as one without carrier.
TEST(Wiring, DeviceWithoutPermissionIsNoCarrier) {
    if (!CanDropToNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    chmod(cable.A().c_str(), 0600);  // root's alone
    Process p = StartAsNobody(dir.Path().string(), {"R1", "recv.bin"}, cable.A(), dir.Path().string(), "r");
    EXPECT_EQ(p.WaitOrKill(20s), 1);
    const std::string err = ReadText(dir / "r.err");
    EXPECT_NE(err.find(cable.A()), std::string::npos) << err;
    EXPECT_NE(err.find("ermission denied"), std::string::npos) << err;
    EXPECT_NE(ReadText(dir / "r.out").find("Carrier NOT Detected!"), std::string::npos)
        << ReadText(dir / "r.out");
}

}  // namespace
}  // namespace e2e
