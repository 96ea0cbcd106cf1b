// The command line as a user meets it: the real kestrel binary, run in a fresh
// directory, its COM ports wired to paths that do not exist so no real port is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output, line ends as "\n"
    std::string err;
};

std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

class CommandLine : public ::testing::Test {
protected:
    // Runs kestrel with args in dir; standard output and error are files elsewhere, not
    // a terminal, so the program writes plain lines. The COM ports are wired to paths
    // that do not exist, COM1 to com1 when it is given.
    Outcome Run(const std::vector<std::string>& args, const std::string& com1 = "",
                const std::vector<std::string>& env = {}) {
        e2e::SpawnOptions o;
        o.Argv = {KESTREL_BINARY};
        o.Argv.insert(o.Argv.end(), args.begin(), args.end());
        o.Unset = {"KESTREL_SWITCHES", "KESTREL_WAIT"};
        o.Env = env;
        for (int n = 1; n <= 4; ++n) {
            const std::string value = (dir / ("no-such-port-" + std::to_string(n))).string();
            o.Env.push_back("KESTREL_COM" + std::to_string(n) + "=" +
                            (n == 1 && !com1.empty() ? com1 : value));
        }
        o.Cwd = dir.string();
        o.StdoutPath = output / "out";
        o.StderrPath = output / "err";
        e2e::Process kestrel(o);
        Outcome outcome;
        outcome.exitCode = kestrel.WaitOrKill(e2e::Millis(30'000));
        outcome.out = WithoutCr(e2e::ReadText(output / "out"));
        outcome.err = e2e::ReadText(output / "err");
        return outcome;
    }

    // The error output's line for an entry written to the log, which lands where the run
    // was started.
    std::string Logged() const {
        return "kestrel: logged in " + (fs::canonical(dir) / "KESTREL.ERR").string() + "\n";
    }

    void WriteFile(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }

    e2e::TempDir work;    // where kestrel runs
    e2e::TempDir output;  // its standard output and error
    fs::path dir = work.Path();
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

const std::string HelpHint = "kestrel: more with kestrel --help (the switches, the line kinds, the trace)\n";

// Too few parameters, and a mode letter or port digit that is not valid: the usage
// screen and a failure, so a script sees the mistake. The error output names the
// parameter that was wrong, ahead of the screen, and where the rest is told after it.
TEST_F(CommandLine, UsageScreenAndExitOneForTooFewParametersOrAnInvalidModeOrPort) {
    struct Case {
        std::vector<std::string> args;
        std::string named;  // the error output's line ahead of the screen
    };
    const std::vector<Case> cases = {
        {{}, "kestrel: no parameters: a mode and port (S1 to S4, R1 to R4), then a file\n"},
        {{"S1"}, "kestrel: S1 needs a file name after it\n"},
        {{"R5", "file.bin"}, "kestrel: R5: the port is 1 to 4, not 5\n"},
        {{"S9", "file.bin"}, "kestrel: S9: the port is 1 to 4, not 9\n"},
        {{"X1", "file.bin"},
         "kestrel: X1 is not a mode and port: S (send) or R (receive), then the port 1 to 4\n"},
        {{"S0", "file.bin"}, "kestrel: S0: the port is 1 to 4, not 0\n"},
        {{"S", "file.bin"}, "kestrel: S has no port digit: S1 to S4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, UsageScreen);
        EXPECT_EQ(outcome.err, c.named + HelpHint);
        EXPECT_TRUE(fs::is_empty(dir)) << "no log, no file";
    }
}

// The two questions a Linux program answers: the help begins with the usage screen and
// names what a user of this machine needs; both succeed and touch nothing.
TEST_F(CommandLine, HelpAndVersionSucceed) {
    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.substr(0, UsageScreen.size()), UsageScreen);
    for (const char* needed : {"/B", "/C", "/K", "/Y", "KESTREL_SWITCHES", "KESTREL_COMn", "/dev/ttyS0",
                               "KESTREL_TRACE", "KESTREL_WAIT", "--explain", "--svg", "man kestrel"}) {
        EXPECT_NE(help.out.find(needed), std::string::npos) << needed;
    }
    // Every kind of line the README's wiring table names, as it names it.
    std::ifstream readme(std::string(KESTREL_SOURCE_DIR) + "/README.md");
    int kinds = 0;
    for (std::string row; std::getline(readme, row);) {
        if (row.rfind("| ", 0) != 0 || row.find("` |") == std::string::npos) continue;
        const std::string cell = row.substr(2, row.find(" |", 2) - 2);
        const size_t open = cell.find('`');
        if (open == std::string::npos || cell == "`KESTREL_COMn`") continue;
        const std::string kind = cell.substr(open + 1, cell.find('`', open + 1) - open - 1);
        EXPECT_NE(help.out.find(kind), std::string::npos) << kind;
        ++kinds;
    }
    EXPECT_GE(kinds, 4) << "the README's table of line kinds was not found";
    const Outcome version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "kestrel 1.08 02-NOV-92\n");
    // The short forms a Linux user tries first.
    EXPECT_EQ(Run({"-h"}).out, help.out);
    EXPECT_EQ(Run({"-V"}).out, version.out);
    EXPECT_TRUE(fs::is_empty(dir));
}

// A letter that is no switch, or a switch letter without its slash, is named on standard
// error, from the command line or from KESTREL_SWITCHES; the run goes on as it would
// without it, here to the file check.
TEST_F(CommandLine, UnknownSwitchIsNamedAndTheRunGoesOn) {
    struct Case {
        std::vector<std::string> args;
        std::string env;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {{"S1", "absent.bin", "/XC"},
         "",
         "kestrel: not a switch, ignored: X (the switches are /B /C /K /Y /Z)\n"},
        {{"S1", "absent.bin"},
         "KESTREL_SWITCHES=/Cq",
         "kestrel: not a switch, ignored: q (the switches are /B /C /K /Y /Z)\n"},
        {{"S1", "absent.bin", "/BK"}, "KESTREL_SWITCHES=/C", ""},
        {{"S1", "absent.bin", "nob"}, "", ""},
        {{"S1", "absent.bin"},
         "KESTREL_SWITCHES=C",
         "kestrel: a switch without its slash, ignored: C (write /C)\n"},
        // Every letter of the environment's value is meant as a switch.
        {{"S1", "absent.bin"},
         "KESTREL_SWITCHES=CQ",
         "kestrel: not a switch, ignored: Q (the switches are /B /C /K /Y /Z)\n"
         "kestrel: a switch without its slash, ignored: C (write /C)\n"},
        // A Linux option in the switch's place: what became of it is said.
        {{"S1", "absent.bin", "--verbose"},
         "",
         "kestrel: --verbose is not an option; taken as /B for its letter b (status as plain lines)\n"},
        {{"S1", "absent.bin", "--quiet"},
         "",
         "kestrel: --quiet is not an option, ignored (the switches are /B /C /K /Y /Z, after the file "
         "name)\n"},
        // Four parameters: no switch is read, and the one that was written is named.
        {{"S1", "absent.bin", "/K", "extra"},
         "",
         "kestrel: /K ignored: switches are read only from the last parameter, after the file names, and "
         "this command line has more after it\n"},
        // The last parameter too is no switch once one stands ahead of it, and says why.
        {{"S1", "absent.bin", "/K", "b", "/Z"},
         "",
         "kestrel: /K ignored: switches are read only from the last parameter, after the file names, and "
         "this command line has more after it\n"
         "kestrel: /Z ignored: a switch ahead of it makes the command line one without switches, for one "
         "file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.env);
        const Outcome outcome =
            Run(c.args, "", c.env.empty() ? std::vector<std::string>{} : std::vector{c.env});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, "\n  absent.bin NOT found!\n");
        EXPECT_EQ(outcome.err, c.warning);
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

// A name of more than 40 characters is the name checked, whole: the one the user typed
// is the one reported. A name the system cannot take is refused as such, in both
// directions, before the port is touched.
TEST_F(CommandLine, LongNamesAreCheckedWholeAndTooLongOnesRefused) {
    const std::string name45 = std::string(36, 'n') + ".binEXTRA";
    const Outcome outcome = Run({"S2", name45});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "\n  " + name45 + " NOT found!\n");

    // A file under the first 40 characters is another file: a receive is not refused.
    WriteFile(name45.substr(0, 40), "x");
    const Outcome receive = Run({"R2", name45});
    EXPECT_EQ(receive.exitCode, 1);
    EXPECT_EQ(receive.out, "\nCarrier NOT Detected!\n\n    COM2: Initialization Failed!\n");

    const std::string tooLong = std::string(300, 'x') + ".bin";
    for (const std::string mode : {"S1", "R1"}) {
        SCOPED_TRACE(mode);
        const Outcome refused = Run({mode, tooLong});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, "\n  " + tooLong + " is a name too long for this system!\n");
    }
}

// Sending needs read access only. The running kestrel binary is a file that nobody, the
// superuser included, may open for writing while it runs; a read-only file is another.
// A name that exists but cannot be read is not reported as missing.
TEST_F(CommandLine, ReadableFileIsSentAndAnUnreadableOneSaysSo) {
    WriteFile("readonly.bin", "data");
    fs::permissions(dir / "readonly.bin", fs::perms::owner_read);
    for (const std::string& name : {std::string("readonly.bin"), std::string(KESTREL_BINARY)}) {
        SCOPED_TRACE(name);
        const Outcome outcome = Run({"S1", name});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, "\nCarrier NOT Detected!\n\n    COM1: Initialization Failed!\n")
            << "past the file check, to the port";
    }
    fs::create_directory(dir / "folder");
    const Outcome folder = Run({"S1", "folder"});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_EQ(folder.out, "\n  folder cannot be read!\n");
}

// An existing name is never received over, whether it can be opened (a file), or not
// (a file we may not read or write). An existing folder is a folder to receive into.
TEST_F(CommandLine, ExistingNameToReceiveIsRefusedAndLeftUntouched) {
    WriteFile("kept.bin", "precious contents");
    WriteFile("locked.bin", "locked contents");
    fs::permissions(dir / "locked.bin", fs::perms::none);
    for (const std::string name : {"kept.bin", "locked.bin"}) {
        SCOPED_TRACE(name);
        const Outcome outcome = Run({"r1", name});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, name + " already exists!\n");
        EXPECT_FALSE(fs::exists(dir / "KESTREL.ERR"));
    }
    EXPECT_EQ(e2e::ReadText(dir / "kept.bin"), "precious contents");
    fs::permissions(dir / "locked.bin", fs::perms::owner_all);
    EXPECT_EQ(e2e::ReadText(dir / "locked.bin"), "locked contents");
}

// Several files on a command line: every one is checked before the port is taken, a
// switch that cannot carry them ends the run at once, and without any switch the first
// goes alone. A receive into a folder needs the folder. The ports lead nowhere, so a run
// that passes the checks ends at the take-over.
TEST_F(CommandLine, SeveralFilesAreCheckedBeforeThePort) {
    WriteFile("a", "1");
    WriteFile("b", "22");
    fs::create_directory(dir / "in");
    const std::string noPort = "\nCarrier NOT Detected!\n\n    COM1: Initialization Failed!\n";
    struct Case {
        std::vector<std::string> args;
        std::string env;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"S1", "a", "b", "/Y"}, "", noPort, ""},
        {{"S1", "a", "b", "/YK"}, "", noPort, ""},
        {{"S1", "a", "b"}, "KESTREL_SWITCHES=/Y", noPort, ""},
        {{"S1", "a", "absent", "b", "/Y"}, "", "\n  absent NOT found!\n", ""},
        {{"S1", "a", "absent"}, "KESTREL_SWITCHES=/Y", "\n  absent NOT found!\n", ""},
        {{"S1", "a", "absent"}, "KESTREL_SWITCHES=/Z", "\n  absent NOT found!\n", ""},
        {{"S1", "a", "b", "/Z"}, "", noPort, ""},
        {{"S1", "a", "b", "/K"},
         "",
         "",
         "kestrel: 2 files need a batch: add /Y (YMODEM) or /Z (ZMODEM) to send them in one run\n"},
        {{"S1", "a", "b", "absent"},
         "KESTREL_SWITCHES=/K",
         "",
         "kestrel: 3 files need a batch: add /Y (YMODEM) or /Z (ZMODEM) to send them in one run\n"},
        {{"S1", "a", "b", "absent"},
         "",
         noPort,
         "kestrel: one file per run without /Y or /Z: sending a only; not sent: b absent\n"},
        {{"R1", "in"}, "", noPort, ""},
        {{"R1", "in/"}, "", noPort, ""},
        {{"R1", "absent/"},
         "",
         "\n  absent/ NOT found!\n",
         "kestrel: no folder absent/: a batch is received into a folder that exists\n"},
        {{"R1", "a/"}, "", "\n  a/ cannot be written to!\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.env);
        const Outcome outcome =
            Run(c.args, "", c.env.empty() ? std::vector<std::string>{} : std::vector{c.env});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, c.out);
        // The line that says why the port reads as no carrier follows.
        EXPECT_EQ(outcome.err.substr(0, c.err.size()), c.err);
        if (c.out != noPort) {
            EXPECT_EQ(outcome.err, c.err);
        }
    }
}

TEST_F(CommandLine, NoCarrierFailsTheTakeOverAndAppendsToTheLog) {
    const std::string entry = "\r\n1.08 02-NOV-92 \r\nPort Initialization Failed!\r\n";
    const Outcome first = Run({"R1", "incoming.bin"});
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.out, "\nCarrier NOT Detected!\n\n    COM1: Initialization Failed!\n");
    EXPECT_FALSE(first.err.empty()) << "the wiring says why the line did not open";
    EXPECT_TRUE(first.err.ends_with(Logged())) << first.err;
    EXPECT_EQ(e2e::ReadText(dir / "KESTREL.ERR"), entry);
    EXPECT_FALSE(fs::exists(dir / "incoming.bin"));

    WriteFile("outgoing.bin", "data");
    const Outcome second = Run({"S3", "outgoing.bin"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "\nCarrier NOT Detected!\n\n    COM3: Initialization Failed!\n");
    EXPECT_EQ(e2e::ReadText(dir / "KESTREL.ERR"), entry + entry);
}

// Where the log cannot be written (here a directory stands under its name, which keeps
// even the superuser from writing it) the failure is told on standard error and the
// run ends with the exit code it was making, not with a run-time error.
TEST_F(CommandLine, ErrorLogThatCannotBeWrittenIsToldAndTheExitCodeStays) {
    fs::create_directory(dir / "KESTREL.ERR");
    const Outcome outcome = Run({"R1", "incoming.bin"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "\nCarrier NOT Detected!\n\n    COM1: Initialization Failed!\n");
    EXPECT_NE(
        outcome.err.find("kestrel: the error log KESTREL.ERR cannot be written (access denied); its entry: "
                         "Port Initialization Failed!\n"),
        std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("Runtime error"), std::string::npos) << outcome.err;
}

// COM1 wired to standard input and output, with input at its end: the carrier is there
// at the first look and drops a moment later, as a modem's does after the last
// character, so it is gone after the take-over's settling pause. The port is put back
// and the take-over fails. With the line on standard output, the messages go to the
// terminal, which here (no controlling terminal) is standard error.
TEST_F(CommandLine, CarrierLostDuringTakeOverPutsThePortBackAndFails) {
    const Outcome outcome = Run({"R1", "incoming.bin"}, "stdio");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(WithoutCr(outcome.err),
              "\nPort Did NOT Initialize!\n\n    COM1: Initialization Failed!\n" + Logged());
    EXPECT_EQ(outcome.out, "") << "nothing went out on the line";
    EXPECT_EQ(e2e::ReadText(dir / "KESTREL.ERR"), "\r\n1.08 02-NOV-92 \r\nPort Initialization Failed!\r\n");
    EXPECT_FALSE(fs::exists(dir / "incoming.bin"));
}

}  // namespace
