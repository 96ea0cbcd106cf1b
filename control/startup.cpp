// The program's entry. See startup.h for the contract and the exit codes.
#include "control/startup.h"

#include <cstring>

#include "control/error_log.h"
#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/program.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

char ModeLetter = 0;
char PortDigit = 0;
std::string FileName;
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

// Only the ASCII letters are mapped: a first parameter in another alphabet is not a mode.
char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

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

// The mode as users know it: a send by its switches, a receive by what arrived.
const char* ModeName() {
    const TransferState& t = Transfer;
    if (t.WindowedMode) {
        return "Kestrel";
    }
    if (SendMode ? t.Batch : t.HeaderTaken) return "Ymodem";
    if (SendMode ? t.LongPackets : t.LongSeen) return "1K Xmodem";
    return t.CrcMode ? "CRC Xmodem" : "Checksum Xmodem";
}

// The protocol switches, DOS style: letters after a slash, alone or together (/C, /K,
// /YK, /BC). Each applies to one direction and is ignored in the other; letters that
// are no switch are ignored, as they always were.
void TakeSwitches(const std::string& option) {
    if (option.empty() || option[0] != '/') return;
    for (char c : option) {
        switch (UpCase(c)) {
            case 'C':
                Transfer.CrcFirst = true;
                break;
            case 'K':
                Transfer.LongPackets = true;
                break;
            case 'Y':
                Transfer.Batch = true;
                break;
            default:
                break;
        }
    }
}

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

bool CheckArgs() {
    const bool valid = PortDigit >= '1' && PortDigit <= '4' && (ModeLetter == 'R' || ModeLetter == 'S');
    if (valid && ParamCount() == Startup::SwitchParamCount) {
        const std::string option = ParamStr(3);
        if (option.find_first_of("bB") != std::string::npos) {
            DirectVideo = false;
        }
        TakeSwitches(option);
    }
    return valid;
}

bool CheckFile() {
    RecordFile probe;
    if (ModeLetter == 'S') {
        SendMode = true;
        // Read and write access, as the transfer itself asks: a file that cannot be
        // opened so cannot be sent, whatever the reason.
        if (FileOpen(probe, FileName, Startup::SendRecordSize, true) != FileResult::Ok) {
            WriteLn();
            WriteLn("  " + FileName + " NOT found!");
            Delay(Startup::MessagePauseMs);
            Halt(1);
        }
        (void)FileClose(probe);
        return true;
    }
    SendMode = false;
    const uint16_t result = FileOpen(probe, FileName, Startup::RecvRecordSize, true);
    if (result == FileResult::Ok) {
        (void)FileClose(probe);
    }
    // Only "not found" proves the name is free. A name that exists but cannot be opened
    // read-write (a directory, a file we may not read) is still an existing name, and
    // an existing file is never received over.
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

void ShowSummary() {
    std::string line = "KESTREL: ";
    const bool failed = Transfer.TransferFailed;
    // The transfer never had its file: no window was shown, so this line is all the user
    // learns of it.
    if (failed && !Transfer.FileOpened) {
        line += SendMode ? "send FAILED: " + FileName + " could not be opened."
                         : "receive FAILED: " + FileName + " could not be created.";
        WriteLn(line);
        return;
    }
    if (SendMode) {
        line += failed ? "send FAILED: " : "sent ";
        line += FileName + ", ";
        if (failed) {
            line += std::to_string(Transfer.LastAcked) + " of " + std::to_string(Transfer.TotalBlocks) +
                    " blocks acknowledged";
        } else {
            line += std::to_string(Transfer.TotalBlocks) + " blocks";
        }
    } else {
        line += failed ? "receive FAILED: " : "received ";
        line += FileName + ", " + std::to_string(Transfer.BlocksReceived) + " blocks";
        if (failed) {
            line += " received";
        }
    }
    // Before a start signal was recognised no mode was settled, and naming the default
    // one would mislead.
    const bool modeSettled =
        SendMode ? Transfer.Started : Transfer.BlocksReceived > 0 || Transfer.HeaderTaken;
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
    if (reason != nullptr) line += std::string(" (") + reason + ")";
    if (!failed && !SendMode && Transfer.MoreFilesRefused) {
        line += " (the batch held more files: refused)";
    }
    line += ".";
    WriteLn(line);
}

void StartupResetForTest() {
    ModeLetter = 0;
    PortDigit = 0;
    FileName.clear();
    SendMode = false;
    TransferComplete = false;
}

void KestrelMain() {
    DetectVideo();
    DirectVideo = true;
    if (ParamCount() < 2) {
        ShowUsage();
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
    FileName = ParamStr(2).substr(0, MaxNameLength);
    ModeLetter = modeParam.size() >= 1 ? UpCase(modeParam[0]) : '\0';
    PortDigit = modeParam.size() >= 2 ? modeParam[1] : '\0';

    // A mistyped mode or port is a failure the user must see, not a silent success.
    if (!CheckArgs()) {
        ShowUsage();
        Halt(1);
    }
    CheckFile();
    if (InitPort()) {
        if (SendMode) {
            SendFile(FileName);
        } else {
            ReceiveFile(FileName);
        }
        TransferComplete = !Transfer.TransferFailed;
        RestorePort();
        ShowSummary();
        Halt(Transfer.TransferFailed ? 1 : 0);
    }
    WriteLn();
    WriteLn("    " + PortName + " Initialization Failed!");
    LogError("Port Initialization Failed!");
    Halt(1);
}
