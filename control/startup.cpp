// The program's entry. See startup.h for the contract and the exit codes.
#include "control/startup.h"

#include <cstring>
#include <vector>

#include "control/error_log.h"
#include "control/switches.h"
#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/program.h"
#include "protocol/batch_run.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/safe_name.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/sender.h"
#include "serial/serial_port.h"

char ModeLetter = 0;
char PortDigit = 0;
std::string FileName;
std::vector<std::string> FileNames;
bool SwitchesGiven = false;
bool SendMode = false;
bool TransferComplete = false;

namespace {

namespace Startup {
// A message stays readable this long before the program ends.
inline constexpr uint16_t MessagePauseMs = 2000;
inline constexpr uint8_t MonoMode = 7;
// Only the switch of a three-parameter command line is looked at.
inline constexpr int SwitchParamCount = 3;
inline constexpr uint8_t RecvRecordSize = 128;
inline constexpr uint8_t SendRecordSize = 1;
}  // namespace Startup

void SetWindowColours() {
    if (MemB(BiosData::Segment, BiosData::VideoMode) == Startup::MonoMode) {
        // A monochrome adapter shows only intensity: white on black reads everywhere.
        WindFrameFg = Colour::White;
        WindFrameBg = Colour::Black;
        WindTextFg = Colour::White;
        WindTextBg = Colour::Black;
    } else {
        WindTextFg = Colour::Black;
        WindTextBg = Colour::Cyan;
    }
}

// The user's cancel as the user gave it: the key, or the signal that stands for one.
const char* UserCancelText() {
    switch (FirstCancel) {
        case CancelSource::CtrlC:
            return "cancelled with Ctrl-C";
        case CancelSource::Interrupt:
            return "cancelled by SIGINT";
        case CancelSource::CtrlX:
        case CancelSource::None:
            break;
    }
    return EndReasons::UserCancel;
}

// The mode as users know it: a send's as its start settled it with the switches, a
// receive's by what arrived.
std::string_view ModeName() { return TextsOf(Transfer.Mode).Name; }

// "XC" as "X C", for a warning that names letters.
std::string Spaced(const std::string& letters) {
    std::string spaced;
    for (char c : letters) {
        if (!spaced.empty()) spaced += ' ';
        spaced += c;
    }
    return spaced;
}

// A third parameter that starts with a dash reads as a Linux option; kestrel has none
// there, so what it did instead is said, not left to be guessed from the screen.
void WarnAboutOption(const std::string& param, const Switches& fromParam) {
    if (fromParam.PlainLines) {
        ErrorLn("kestrel: " + param +
                " is not an option; taken as /B for its letter b (status as plain lines)");
    } else {
        ErrorLn("kestrel: " + param + " is not an option, ignored (the switches are " + SwitchLetters() +
                ", after the file name)");
    }
}

// Which parameters are files and which one carries the switches: the last one, when it
// starts with a slash and names nothing that exists (an absolute path is a file), and
// the third of exactly three as it always was (b, nob, -x), unless the environment asks
// for a batch, which makes every parameter after the port a file.
struct ParamRoles {
    int SwitchParam = 0;  // 0: none
    std::vector<std::string> Names;
};

bool StartsWithSlash(const std::string& param) { return !param.empty() && param.front() == '/'; }

bool NamesSomething(const std::string& param) {
    const uint16_t code = TextTestOpen(param);
    return code != FileResult::FileNotFound && code != FileResult::PathNotFound;
}

// A switch written before the last parameter: never read.
bool MisplacedSwitch(const std::string& param) { return StartsWithSlash(param) && !NamesSomething(param); }

ParamRoles FindRoles(bool batchFromEnv) {
    ParamRoles roles;
    const int count = ParamCount();
    int lastName = count;
    bool misplaced = false;
    for (int n = Startup::SwitchParamCount; n < count; ++n)
        misplaced = misplaced || MisplacedSwitch(ParamStr(n));
    if (misplaced) {
        // A switch ahead of other parameters: no switch is read and one file is named, as
        // on every such command line before batches; each switch written is said.
        for (int n = Startup::SwitchParamCount; n <= count; ++n) {
            const std::string param = ParamStr(n);
            if (!StartsWithSlash(param)) continue;
            ErrorLn("kestrel: " + param +
                    (n < count
                         ? " ignored: switches are read only from the last parameter, after the file "
                           "names, and this command line has more after it"
                         : " ignored: a switch ahead of it makes the command line one without switches, "
                           "for one file"));
        }
        lastName = 2;
    } else if (count >= Startup::SwitchParamCount) {
        if (MisplacedSwitch(ParamStr(count)) || (count == Startup::SwitchParamCount && !batchFromEnv)) {
            roles.SwitchParam = count;
            lastName = count - 1;
        }
    }
    for (int n = 2; n <= lastName; ++n) roles.Names.push_back(ParamStr(n));
    return roles;
}

// The switches of the environment (for a command that a terminal program completes with
// the file name) and of a three-parameter command line, added up. A letter that is no
// switch, or a switch letter without its slash, is named on the error output and
// otherwise ignored.
void ApplySwitches() {
    Switches given;
    TakeSwitches(EnvStr(SwitchesVariable), given);
    // The environment variable holds nothing but switches: every letter in it is meant as one.
    given.Unknown += given.Stray;
    given.Stray.clear();
    const bool anyFromEnv = given.PlainLines || given.CrcFirst || given.LongPackets || given.Batch;
    const ParamRoles roles = FindRoles(given.Batch || given.Zmodem);
    if (roles.SwitchParam != 0) {
        const std::string param = ParamStr(roles.SwitchParam);
        if (!param.empty() && param.front() == '-') {
            Switches fromParam;
            TakeSwitches(param, fromParam);
            WarnAboutOption(param, fromParam);
            given.PlainLines = given.PlainLines || fromParam.PlainLines;
        } else {
            TakeSwitches(param, given);
        }
    }
    FileNames = roles.Names;
    SwitchesGiven = roles.SwitchParam != 0 || anyFromEnv;
    if (!given.Unknown.empty()) {
        ErrorLn("kestrel: not a switch, ignored: " + Spaced(given.Unknown) + " (the switches are " +
                SwitchLetters() + ")");
    }
    if (!given.Unslashed.empty()) {
        ErrorLn("kestrel: a switch without its slash, ignored: " + Spaced(given.Unslashed) + " (write /" +
                given.Unslashed + ")");
    }
    if (given.PlainLines) DirectVideo = false;
    Transfer.Given = given;
}

// The one line on the error output that says which part of the first parameter was
// wrong, ahead of the usage screen that says what it should be.
std::string BadModeOrPort(const std::string& param) {
    if (ModeLetter != 'S' && ModeLetter != 'R') {
        return "kestrel: " + param + " is not a mode and port: S (send) or R (receive), then the port 1 to 4";
    }
    if (PortDigit == '\0')
        return "kestrel: " + param + " has no port digit: " + param + "1 to " + param + "4";
    return "kestrel: " + param + ": the port is 1 to 4, not " + std::string(1, PortDigit);
}

// KESTREL_WAIT=SECONDS: how long a send waits for its receiver's start signal, for a
// script that must not hang on a receiver that never comes. Unset, it waits for ever.
inline constexpr std::string_view WaitVariable = "KESTREL_WAIT";

void ApplyStartWait() {
    const std::string text = EnvStr(WaitVariable);
    if (text.empty()) return;
    const bool digits = text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long seconds = digits ? std::stoul(text) : 0;
    if (seconds < 1 || seconds > UINT16_MAX) {
        ErrorLn("kestrel: KESTREL_WAIT=" + text +
                " is not a number of seconds from 1 to 65535, ignored: a send waits for its receiver until "
                "cancelled");
        return;
    }
    Transfer.StartWaitLimit = static_cast<uint16_t>(seconds);
}

// What the window's last text cannot say, on the error output: whether anybody was
// there at all.
void TellWhetherAnybodyAnswered(bool failed, const char* reason) {
    if (failed && SendMode && Sending.StartWaitedOut) {
        ErrorLn("kestrel: no receiver answered within " + std::to_string(Transfer.StartWaitLimit) +
                " s (KESTREL_WAIT); nothing was sent");
    }
    if (failed && !SendMode && reason == EndReasons::TooManyErrors && BytesTaken == 0) {
        ErrorLn(std::string("kestrel: no sender answered: nothing arrived on COM") + PortDigit +
                " during the whole receive");
    }
}

// After every usage screen that ends a run as a failure: where the rest is told.
void HintAtHelp() { ErrorLn("kestrel: more with kestrel --help (the switches, the line kinds, the trace)"); }

}  // namespace

void ShowUsage() {
    WriteLn();
    WriteLn(" KESTREL " + VersionText);
    WriteLn();
    WriteLn();
    WriteLn(" KESTREL will try a KESTREL transfer, then try XMODEM-CRC,");
    WriteLn(" then XMODEM-CheckSum.");
    WriteLn();
    WriteLn(" KESTREL needs this input:");
    WriteLn();
    WriteLn(" 1) S or R for Send or Receive followed by the port 1 thru 4.");
    WriteLn(" 2) The filename with optional drive and path.");
    WriteLn(" 3) /B after the filename will disable DirectVideo.");
    WriteLn();
    WriteLn(" Here are a couple of examples:");
    WriteLn();
    WriteLn(" KESTREL S4 [dr][path]<filename.typ>");
    WriteLn(" KESTREL R3 [dr][path]<filename.typ> /B");
}

void ShowHelp() {
    ShowUsage();
    WriteLn();
    WriteLn(" Switches, after the file name or in KESTREL_SWITCHES (a terminal program's");
    WriteLn(" command ends with the file name: KESTREL_SWITCHES=/C kestrel R1):");
    for (const SwitchRow& s : SwitchTable) {
        std::string line = "   /";
        line += s.Letter;
        line += "  ";
        line += SideName(s.Side);
        line.resize(16, ' ');
        line += s.Effect;
        WriteLn(line);
    }
    WriteLn(" Letters go together after one slash: /BC, /YK.");
    WriteLn();
    WriteLn(" Several files: KESTREL S1 a b c /Y sends them as one YMODEM batch, /Z as");
    WriteLn(" one ZMODEM session; KESTREL R1 DIR/ receives every file of a batch into the");
    WriteLn(" folder DIR, under its sender's name made safe (NAME.1 when it is taken).");
    WriteLn(" ZMODEM: KESTREL R1 FILE /Z starts with ZRINIT, as rz does; a receive");
    WriteLn(" without /Z takes a ZMODEM sender too when it hears its ZRQINIT (sz: 10 s).");
    WriteLn();
    WriteLn(" COMn is the line that KESTREL_COMn names (unset: /dev/ttyS0 to /dev/ttyS3):");
    WriteLn("   a serial device (/dev/ttyUSB0; set its speed with stty), a pty (/dev/pts/7),");
    WriteLn("   stdio (the line a terminal program hands over), tcp:HOST:PORT,");
    WriteLn("   telnet:HOST:PORT (a telnet server: ser2net), rfc2217:HOST:PORT,SPEED,FORMAT.");
    WriteLn(" KESTREL_TRACE=FILE appends every byte on the line, both ways, to FILE;");
    WriteLn(" kestrel --explain FILE tells what the trace shows and where the time went;");
    WriteLn(" --explain FILE --svg OUT.svg draws it too, as a timeline picture.");
    WriteLn(" KESTREL_WAIT=SECONDS bounds a send's wait for its receiver (unset: for ever;");
    WriteLn(" a /Z send gives up by itself after about a minute and a half).");
    WriteLn(" Exit code 0: the file made it; 1: it did not.");
    WriteLn();
    WriteLn(" More in: man kestrel");
}

void ShowVersion() { WriteLn("kestrel " + VersionText.substr(0, VersionText.find_last_not_of(' ') + 1)); }

bool CheckArgs() {
    const bool valid = PortDigit >= '1' && PortDigit <= '4' && (ModeLetter == 'R' || ModeLetter == 'S');
    if (valid) ApplySwitches();
    return valid;
}

// A name the file system cannot take is neither missing nor free: it can be neither
// sent nor received, whatever the direction.
void RefuseTooLongName(uint16_t result, const std::string& name = FileName) {
    if (result != FileResult::NameTooLong) return;
    WriteLn();
    WriteLn("  " + name + " is a name too long for this system!");
    Delay(Startup::MessagePauseMs);
    Halt(1);
}

namespace {

// Sending only reads the file: a file that may be read but not written (a system file,
// an image on a read-only medium) can be sent.
void CheckReadable(const std::string& name) {
    RecordFile probe;
    const uint16_t result = FileOpen(probe, name, Startup::SendRecordSize, false);
    RefuseTooLongName(result, name);
    if (result != FileResult::Ok) {
        const bool missing = result == FileResult::FileNotFound || result == FileResult::PathNotFound;
        WriteLn();
        WriteLn("  " + name + (missing ? " NOT found!" : " cannot be read!"));
        Delay(Startup::MessagePauseMs);
        Halt(1);
    }
    (void)FileClose(probe);
}

std::string Joined(const std::vector<std::string>& names, size_t from) {
    std::string text;
    for (size_t i = from; i < names.size(); ++i) text += (i > from ? " " : "") + names[i];
    return text;
}

// Several files on a send's command line. With /Y or /Z they all go, in one batch. A protocol
// without names (XMODEM, the windowed one) carries one file per run: with a switch that
// chose one of them the run cannot do what was asked and ends at once; without any
// switch the first file goes as it always did, and the others are named.
void SettleSendFiles() {
    if (FileNames.size() <= 1) return;
    if (Transfer.Given.Batch || Transfer.Given.Zmodem) {
        Batch.Names = FileNames;
        return;
    }
    if (SwitchesGiven) {
        ErrorLn("kestrel: " + std::to_string(FileNames.size()) +
                " files need a batch: add /Y (YMODEM) or /Z (ZMODEM) to send them in one run");
        Halt(1);
    }
    ErrorLn("kestrel: one file per run without /Y or /Z: sending " + FileName +
            " only; not sent: " + Joined(FileNames, 1));
}

// A receive's name that ends in '/', or names a folder that exists, is a folder: every
// file of a batch goes into it, under the name its sender gave it, made safe.
bool MeansFolder(const std::string& name) {
    if (!name.empty() && name.back() == '/') return true;
    Folder probe;
    const bool folder = FolderOpen(probe, name) == FileResult::Ok;
    (void)FolderClose(probe);
    return folder;
}

void OpenReceiveFolder() {
    const uint16_t result = FolderOpen(Batch.Target, FileName);
    RefuseTooLongName(result);
    if (result != FileResult::Ok) {
        const bool missing = result == FileResult::FileNotFound || result == FileResult::PathNotFound;
        WriteLn();
        WriteLn("  " + FileName + (missing ? " NOT found!" : " cannot be written to!"));
        // A receive into a folder never makes one: say so, for the user who expected it.
        if (missing)
            ErrorLn("kestrel: no folder " + FileName + ": a batch is received into a folder that exists");
        Delay(Startup::MessagePauseMs);
        Halt(1);
    }
    Batch.IntoFolder = true;
}

}  // namespace

bool CheckFile() {
    if (ModeLetter == 'S') {
        SendMode = true;
        SettleSendFiles();
        // Every file of a batch is checked before the port is taken: nothing goes unless
        // all of it can.
        if (Batch.Names.empty()) {
            CheckReadable(FileName);
        } else {
            for (const std::string& name : Batch.Names) CheckReadable(name);
        }
        return true;
    }
    SendMode = false;
    if (FileNames.size() > 1) {
        ErrorLn("kestrel: a receive takes one name, a file or a folder: " + Joined(FileNames, 1) +
                " ignored");
    }
    if (MeansFolder(FileName)) {
        OpenReceiveFolder();
        return true;
    }
    RecordFile probe;
    const uint16_t result = FileOpen(probe, FileName, Startup::RecvRecordSize, true);
    if (result == FileResult::Ok) {
        (void)FileClose(probe);
    }
    RefuseTooLongName(result);
    // Only "not found" proves the name is free. A name that exists but cannot be opened
    // read-write (a file we may not read) is still an existing name, and an existing file
    // is never received over.
    if (result != FileResult::FileNotFound && result != FileResult::PathNotFound) {
        WriteLn(FileName + " already exists!");
        Delay(Startup::MessagePauseMs);
        Halt(1);
    }
    return true;
}

bool InitPort() {
    PortNumber = static_cast<uint8_t>(PortDigit - '0');
    SelectPort();
    bool ready = false;
    if (!CarrierOn()) {
        // Nothing has been written to the port: no carrier means no take-over.
        WriteLn();
        WriteLn("Carrier NOT Detected!");
    } else {
        FlushRx();
        SavePort();
        OpenPort();
        ready = CarrierOn();
        if (!ready) {
            RestorePort();
            WriteLn();
            WriteLn("Port Did NOT Initialize!");
        }
    }
    FlushRx();
    return ready;
}

// Why a receive's file could not be created, for the error output; empty when the
// file system's answer says nothing a user can act on.
std::string_view CreateFailureReason(uint16_t code) {
    switch (code) {
        case FileResult::FileNotFound:
        case FileResult::PathNotFound:
            return "no such folder";
        case FileResult::AccessDenied:
            return "access denied (a folder without write access, or a symbolic link of that name)";
        case FileResult::TooManyOpenFiles:
            return "too many open files";
        default:
            return "";
    }
}

namespace {

// The summary line's outcome, file and blocks: "sent NAME, 9 blocks", "send FAILED: NAME,
// 3 of 9 blocks acknowledged", "received NAME, 9 blocks", "receive FAILED: NAME, 3 blocks
// received".
std::string SummaryCounts(bool failed) {
    std::string line;
    if (SendMode) {
        line += failed ? "send FAILED: " : "sent ";
        line += FileName + ", ";
        if (failed) {
            line += std::to_string(Sending.Window.LastAcked) + " of " + std::to_string(Sending.TotalBlocks) +
                    " blocks acknowledged";
        } else {
            line += std::to_string(Sending.TotalBlocks) + " blocks";
        }
    } else {
        line += failed ? "receive FAILED: " : "received ";
        line += FileName + ", " + std::to_string(Receiving.BlocksReceived) + " blocks";
        if (failed) {
            line += " received";
        }
    }
    return line;
}

}  // namespace

void ShowSummary() {
    std::string line = "KESTREL: ";
    const bool failed = Transfer.TransferFailed;
    // The transfer never had its file: no window was shown, so this line is all the user
    // learns of it.
    if (failed && !Transfer.FileOpened) {
        line += SendMode ? "send FAILED: " + FileName + " could not be opened."
                         : "receive FAILED: " + FileName + " could not be created.";
        const std::string_view reason = SendMode ? "" : CreateFailureReason(Receiving.OpenError);
        if (!reason.empty()) ErrorLn("kestrel: " + FileName + " cannot be created: " + std::string(reason));
        WriteLn(line);
        return;
    }
    // A ZMODEM receiver that has the file already skips it: nothing went, and nothing failed.
    const bool skipped = SendMode && !failed && ZmodemSkipped();
    if (skipped) {
        line += "not sent: " + FileName + ", skipped by the receiver (it has the file), Zmodem.";
        WriteLn(line);
        return;
    }
    line += SummaryCounts(failed);
    // Before a start signal was recognised no mode was settled, and naming the default
    // one would mislead.
    const bool modeSettled = SendMode
                                 ? Sending.Started
                                 : Receiving.BlocksReceived > 0 || Transfer.Mode == TransferMode::Ymodem ||
                                       Transfer.Mode == TransferMode::Zmodem;
    if (modeSettled) {
        line += ", ";
        line += ModeName();
    }
    // The average is first taken at the eighth block; a shorter transfer has none.
    if (!failed && CpsAverage > 0) {
        line += ", " + std::to_string(CpsAverage) + " CPS";
    }
    // The window that said why is closed by now.
    const char* reason = failed ? EndingReason() : nullptr;
    if (reason == EndReasons::UserCancel) reason = UserCancelText();
    if (reason != nullptr) line += std::string(" (") + reason + ")";
    if (!failed && SendMode && Sending.EndUnconfirmed) {
        line += " (every block acknowledged, the end of file not confirmed)";
    }
    TellWhetherAnybodyAnswered(failed, reason);
    if (!failed && !SendMode && Receiving.MoreFilesRefused) {
        // A sender that says what is left of its batch says how many were turned away.
        const int refused = Batch.FilesRefused;
        line += refused > 0 ? " (the batch held " + std::to_string(refused) + " more " +
                                  (refused == 1 ? "file" : "files") + ": refused)"
                            : " (the batch held more files: refused)";
    }
    line += ".";
    WriteLn(line);
}

namespace {

std::string FilesText(size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// A run of several files: one line for the whole, then one plain line per file (its
// name as stored, its bytes, how it ended), which scripts and logs can read.
void ShowBatchSummary() {
    const bool failed = Transfer.TransferFailed || !BatchSucceeded();
    size_t whole = 0;
    size_t skipped = 0;
    size_t numbered = 0;
    for (const BatchFile& f : Batch.Files) {
        if (f.Outcome == FileOutcome::Whole) ++whole;
        if (f.Outcome == FileOutcome::Exists) ++skipped;
        if (f.Outcome == FileOutcome::Numbered) ++numbered;
    }
    std::string line = "KESTREL: ";
    if (SendMode) {
        line += failed ? "send FAILED: " + std::to_string(whole) + " of " + FilesText(Batch.Names.size()) +
                             " sent"
                       : "sent " + FilesText(whole);
        if (skipped > 0) line += ", " + std::to_string(skipped) + " skipped: the receiver has them";
    } else {
        const size_t stored = whole + numbered;
        line += failed ? "receive FAILED: " : "received ";
        line += (failed && stored == 0 ? std::string("nothing received") : FilesText(stored)) + " into " +
                Batch.Target.Name;
        if (skipped > 0) line += ", " + std::to_string(skipped) + " skipped: exists";
        if (numbered > 0) line += ", " + std::to_string(numbered) + " stored under a numbered name";
    }
    if (!Batch.Files.empty() || SendMode) {
        line += ", ";
        line += ModeName();
    }
    const char* reason = failed ? EndingReason() : nullptr;
    if (reason != nullptr) line += std::string(" (") + reason + ")";
    TellWhetherAnybodyAnswered(failed, reason);
    line += ".";
    WriteLn(line);
    for (const BatchFile& f : Batch.Files) WriteLn(BatchFileLine(f));
}

// The port is taken over: the transfer, the port given back, the summary and the exit
// code.
void RunTransfer() {
    const bool batch = !Batch.Names.empty() || Batch.IntoFolder;
    if (!Batch.Names.empty() && Transfer.Given.Zmodem) {
        SendZmodemBatch(Batch.Names);
    } else if (!Batch.Names.empty()) {
        SendBatch(Batch.Names);
    } else if (SendMode) {
        SendFile(FileName);
    } else if (Batch.IntoFolder) {
        ReceiveIntoFolder();
    } else {
        ReceiveFile(FileName);
    }
    if (batch && !BatchSucceeded()) Transfer.TransferFailed = true;
    TransferComplete = !Transfer.TransferFailed;
    RestorePort();
    if (batch) {
        ShowBatchSummary();
    } else {
        ShowSummary();
    }
    Halt(Transfer.TransferFailed ? 1 : 0);
}

}  // namespace

void StartupResetForTest() {
    ModeLetter = 0;
    PortDigit = 0;
    FileName.clear();
    FileNames.clear();
    SwitchesGiven = false;
    SendMode = false;
    TransferComplete = false;
}

void KestrelMain() {
    DetectVideo();
    DirectVideo = true;
    // The two questions every Linux program answers, asked as the first parameter.
    if (ParamStr(1) == "--help" || ParamStr(1) == "-h") {
        ShowHelp();
        Halt(0);
    }
    if (ParamStr(1) == "--version" || ParamStr(1) == "-V") {
        ShowVersion();
        Halt(0);
    }
    if (ParamCount() < 2) {
        ErrorLn(ParamCount() == 0
                    ? std::string("kestrel: no parameters: a mode and port (S1 to S4, R1 to R4), then a file")
                    : "kestrel: " + ParamStr(1) + " needs a file name after it");
        ShowUsage();
        HintAtHelp();
        Halt(1);
    }
    WindInit();
    // Ctrl-C and Ctrl-Break are keys the transfer reads, not a way out past RestorePort.
    CheckBreak = false;
    CheckSnow = false;
    SavedExitHandler = ExitAction;
    ExitAction = ExitHandler;
    SetWindowColours();
    std::memset(RxBuffer, 0, sizeof RxBuffer);

    const std::string modeParam = ParamStr(1);
    // The whole name, as the file system takes it; only the window shows less of a long one.
    FileName = ParamStr(2);
    ModeLetter = modeParam.size() >= 1 ? UpCase(modeParam[0]) : '\0';
    PortDigit = modeParam.size() >= 2 ? modeParam[1] : '\0';

    // A mistyped mode or port is a failure the user must see, not a silent success.
    if (!CheckArgs()) {
        ErrorLn(BadModeOrPort(modeParam));
        ShowUsage();
        HintAtHelp();
        Halt(1);
    }
    ApplyStartWait();
    CheckFile();
    if (InitPort()) RunTransfer();
    WriteLn();
    WriteLn("    " + PortName + " Initialization Failed!");
    LogError("Port Initialization Failed!");
    Halt(1);
}
