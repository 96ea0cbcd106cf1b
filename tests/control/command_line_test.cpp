// The command line as a user meets it: the real kestrel binary, run in a fresh
// directory, its COM ports wired to paths that do not exist so no real port is touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output, line ends as "\n"
    std::string err;
};

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string WithoutCr(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c != '\r') {
            result += c;
        }
    }
    return result;
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs kestrel with args in dir; standard output and error are pipes, not a
    // terminal, so the program writes plain lines.
    Outcome Run(const std::vector<std::string>& args, const std::string& com1 = "") {
        int outPipe[2];
        int errPipe[2];
        EXPECT_EQ(pipe(outPipe), 0);
        EXPECT_EQ(pipe(errPipe), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // No controlling terminal: the program never reaches the tester's terminal.
            setsid();
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            const int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, 0);
            close(outPipe[0]);
            close(errPipe[0]);
            if (chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            for (int n = 1; n <= 4; ++n) {
                const std::string name = "KESTREL_COM" + std::to_string(n);
                const std::string value = (dir / ("no-such-port-" + std::to_string(n))).string();
                setenv(name.c_str(), value.c_str(), 1);
            }
            if (!com1.empty()) {
                setenv("KESTREL_COM1", com1.c_str(), 1);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KESTREL_BINARY));
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(KESTREL_BINARY, argv.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        Outcome outcome;
        // Standard error is small (a line or two), so reading one pipe after the other
        // cannot block the child.
        outcome.out = WithoutCr(ReadAll(outPipe[0]));
        outcome.err = ReadAll(errPipe[0]);
        close(outPipe[0]);
        close(errPipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    void WriteFile(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }

    fs::path dir;
};

const std::string UsageScreen =
    "\n"
    " KESTREL 1.08 02-NOV-92 \n"
    "\n"
    "\n"
    " KESTREL will try a KESTREL transfer, then try XMODEM-CRC,\n"
    " then XMODEM-CheckSum.\n"
    "\n"
    " KESTREL needs this input:\n"
    "\n"
    " 1) S or R for Send or Receive followed by the port 1 thru 4.\n"
    " 2) The filename with optional drive and path.\n"
    " 3) /B after the filename will disable DirectVideo.\n"
    "\n"
    " Here are a couple of examples:\n"
    "\n"
    " KESTREL S4 [dr][path]<filename.typ>\n"
    " KESTREL R3 [dr][path]<filename.typ> /B\n";

// Too few parameters, and a mode letter or port digit that is not valid: the usage
// screen and a failure, so a script sees the mistake.
TEST_F(CommandLine, UsageScreenAndExitOneForTooFewParametersOrAnInvalidModeOrPort) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"S1"}, {"R5", "file.bin"}, {"X1", "file.bin"}, {"S0", "file.bin"}, {"S", "file.bin"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, UsageScreen);
        EXPECT_TRUE(fs::is_empty(dir)) << "no log, no file";
    }
}

// s1 and S1abc count as S1: they get as far as the file check.
TEST_F(CommandLine, MissingFileToSendIsReportedAndFails) {
    for (const std::string mode : {"S1", "s1", "S1abc"}) {
        SCOPED_TRACE(mode);
        const Outcome outcome = Run({mode, "absent.bin"});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, "\n  absent.bin NOT found!\n");
    }
}

TEST_F(CommandLine, NameOverFortyCharactersIsCutBeforeItIsChecked) {
    const std::string name40 = std::string(36, 'n') + ".bin";
    const Outcome outcome = Run({"S2", name40 + "EXTRA"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "\n  " + name40 + " NOT found!\n");

    // The cut name is the one tested: a file under it exists, so a receive refuses.
    WriteFile(name40, "x");
    const Outcome receive = Run({"R2", name40 + "EXTRA"});
    EXPECT_EQ(receive.exitCode, 1);
    EXPECT_EQ(receive.out, name40 + " already exists!\n");
}

// An existing name is never received over, whether it can be opened (a file), or not
// (a directory, a file we may not read or write).
TEST_F(CommandLine, ExistingNameToReceiveIsRefusedAndLeftUntouched) {
    WriteFile("kept.bin", "precious contents");
    WriteFile("locked.bin", "locked contents");
    fs::permissions(dir / "locked.bin", fs::perms::none);
    fs::create_directory(dir / "folder");
    for (const std::string name : {"kept.bin", "locked.bin", "folder"}) {
        SCOPED_TRACE(name);
        const Outcome outcome = Run({"r1", name});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, name + " already exists!\n");
        EXPECT_FALSE(fs::exists(dir / "KESTREL.ERR"));
    }
    EXPECT_EQ(FileText(dir / "kept.bin"), "precious contents");
    fs::permissions(dir / "locked.bin", fs::perms::owner_all);
    EXPECT_EQ(FileText(dir / "locked.bin"), "locked contents");
}

TEST_F(CommandLine, NoCarrierFailsTheTakeOverAndAppendsToTheLog) {
    const std::string entry = "\r\n1.08 02-NOV-92 \r\nPort Initialization Failed!\r\n";
    const Outcome first = Run({"R1", "incoming.bin"});
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.out, "\nCarrier NOT Detected!\n\n    COM1: Initialization Failed!\n");
    EXPECT_FALSE(first.err.empty()) << "the wiring says why the line did not open";
    EXPECT_EQ(FileText(dir / "KESTREL.ERR"), entry);
    EXPECT_FALSE(fs::exists(dir / "incoming.bin"));

    WriteFile("outgoing.bin", "data");
    const Outcome second = Run({"S3", "outgoing.bin"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "\nCarrier NOT Detected!\n\n    COM3: Initialization Failed!\n");
    EXPECT_EQ(FileText(dir / "KESTREL.ERR"), entry + entry);
}

// COM1 wired to standard input and output, with input at its end: the carrier is there
// at the first look and drops a moment later, as a modem's does after the last
// character, so it is gone after the take-over's settling pause. The port is put back
// and the take-over fails. With the line on standard output, the messages go to the
// terminal, which here (no controlling terminal) is standard error.
TEST_F(CommandLine, CarrierLostDuringTakeOverPutsThePortBackAndFails) {
    const Outcome outcome = Run({"R1", "incoming.bin"}, "stdio");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(WithoutCr(outcome.err), "\nPort Did NOT Initialize!\n\n    COM1: Initialization Failed!\n");
    EXPECT_EQ(outcome.out, "") << "nothing went out on the line";
    EXPECT_EQ(FileText(dir / "KESTREL.ERR"), "\r\n1.08 02-NOV-92 \r\nPort Initialization Failed!\r\n");
    EXPECT_FALSE(fs::exists(dir / "incoming.bin"));
}

}  // namespace
