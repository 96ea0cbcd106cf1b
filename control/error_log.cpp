// The error log and the exit handler. See error_log.h for the contract.
#include "control/error_log.h"

#include "control/startup.h"
#include "display/status.h"
#include "display/windows.h"
#include "platform/files.h"
#include "protocol/ending.h"
#include "protocol/packet.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

ExitActionProc SavedExitHandler = nullptr;

namespace {

namespace LogLimits {
inline constexpr size_t MessageLength = 40;
inline constexpr size_t RunErrorLength = 80;
}  // namespace LogLimits

// Appends one entry (empty line, version, message) to the log and returns the first
// failing result code, 0 when all went well. It stops at the first failure but always
// closes what it opened, so a failed write leaves no handle behind.
uint16_t AppendEntry(std::string_view message) {
    TextFile log;
    const uint16_t probe = TextTestOpen(ErrorLogName);
    // Create the log only when it is truly not there: creating truncates, and a log
    // that exists but cannot be read must keep its earlier entries.
    if (probe == FileResult::FileNotFound || probe == FileResult::PathNotFound) {
        if (const uint16_t result = TextCreate(log, ErrorLogName); result != FileResult::Ok) {
            return result;
        }
        if (const uint16_t result = FileClose(log); result != FileResult::Ok) {
            return result;
        }
    }
    if (const uint16_t result = TextAppend(log, ErrorLogName); result != FileResult::Ok) {
        return result;
    }
    uint16_t result = TextWriteLine(log, "");
    if (result == FileResult::Ok) {
        result = TextWriteLine(log, VersionText);
    }
    if (result == FileResult::Ok) {
        result = TextWriteLine(log, message);
    }
    const uint16_t closed = FileClose(log);
    return result != FileResult::Ok ? result : closed;
}

// The log is where a failure is kept for later; when it cannot be written (a folder
// without write access, a full disk), the failure is told now, on the error output,
// and the run ends as it would have with the log written.
uint16_t AppendOrTell(std::string_view message) {
    const uint16_t result = AppendEntry(message);
    if (result == FileResult::Ok) {
        // The log lands wherever the run was started, which a user seldom thinks of.
        const std::string folder = CurrentDirectory();
        ErrorLn(std::string("kestrel: logged in ") +
                (folder.empty() ? std::string(ErrorLogName) + " in the current folder"
                                : folder + (folder.back() == '/' ? "" : "/") + ErrorLogName));
    } else {
        const std::string reason = result == FileResult::AccessDenied     ? "access denied"
                                   : result == FileResult::DiskWriteError ? "disk write error"
                                                                          : "error " + std::to_string(result);
        ErrorLn(std::string("kestrel: the error log ") + ErrorLogName + " cannot be written (" + reason +
                "); its entry: " + std::string(message));
    }
    return result;
}

}  // namespace

void LogError(std::string_view message) { (void)AppendOrTell(message.substr(0, LogLimits::MessageLength)); }

void ExitHandler() {
    if (RunErrorPending) {
        const std::string text = RunErrorText(RunErrorCode, RunErrorLocation);
        (void)FileClose(Transfer.DataFile);  // may never have been opened
        // Inside the exit chain a second fatal error would skip the steps below, above
        // all giving the port back; a log that cannot be written is told, not raised.
        (void)AppendOrTell(text);
        // Only a file this run created is partial data of ours; a name that existed
        // before the run (or appeared under us) is not ours to remove. A receive that
        // has returned complete left a whole file: an error while the summary is shown
        // or the port given back must not throw the received data away.
        if (!SendMode && Transfer.FileCreatedHere && !TransferComplete) {
            (void)FileErase(Transfer.DataFile);
        }
        WindClose();
        // A transfer cut short here (a signal, a fatal error) tells the far end as a
        // cancel does, so that it stops now instead of waiting out its limits: a burst of
        // CANs, a second one after a wait (the first may have fallen inside a packet cut
        // short, and been taken as its data), more while the far end keeps talking, and
        // only where the bytes can go at once.
        SendCancelBursts(2, [] { return PortSaved && !TransferComplete && ClearToSend(); });
        RestorePort();  // does nothing when the port was never taken over
    }
    ExitAction = SavedExitHandler;
}

std::string HexWord(uint16_t value) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i) {
        text[static_cast<size_t>(i)] = Digits[value & 0x0F];
        value = static_cast<uint16_t>(value >> 4);
    }
    return text;
}

std::string RunErrorText(uint16_t code, CodeLocation location) {
    std::string text = "  **** RunTime Error #" + std::to_string(code) + " at " + HexWord(location.Segment) +
                       ":" + HexWord(location.Offset) + ".";
    return text.substr(0, LogLimits::RunErrorLength);
}
