// A receive into a folder (see receive_folder.h).
#include "protocol/receive_folder.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "display/status.h"
#include "display/windows.h"
#include "platform/files.h"
#include "protocol/batch_run.h"
#include "protocol/mode.h"
#include "protocol/packet.h"
#include "protocol/receive_start.h"
#include "protocol/receive_state.h"
#include "protocol/safe_name.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

namespace {

namespace BatchText {
inline constexpr std::string_view BadName = "File name unusable.";
inline constexpr std::string_view NoCreate = "File cannot be created.";
}  // namespace BatchText

ReceiveState& R = Receiving;

// The next file of a batch into a folder starts from the state a receive starts with;
// the mode the start settled stays.
void StartNextFile() {
    R = ReceiveState{};
    Transfer.FileOpened = false;
    Transfer.FileCreatedHere = false;
    ResetMeter();
    StartTimer();
}

// The Batch line: which file of how many and, where the sender says what its batch
// holds, how much of it has come.
void ShowBatchProgress() {
    const int64_t done =
        Batch.BatchBytes >= 0 && Batch.BytesLeft >= 0 ? Batch.BatchBytes - Batch.BytesLeft : -1;
    ShowBatchLine(BatchProgress(done, Batch.BatchBytes));
}

}  // namespace

// A receive into a folder: the file a header names, created in the folder under its
// name made safe; when that name is taken, as NAME.1, NAME.2, ... (YMODEM cannot skip a
// file). The header is acknowledged and the file asked for only once the file is
// there. False when the receive must finish: a name with nothing usable in it, or a
// file that cannot be created (the sender is cancelled).
bool OpenFolderFile(const BatchHeader& header) {
    const bool first = Batch.Current == 0;
    if (!first) StartNextFile();
    ++Batch.Current;
    Batch.FilesLeft = static_cast<int>(header.FilesLeft);
    Batch.BytesLeft = header.BytesLeft;
    if (first) Batch.BatchBytes = header.BytesLeft;
    Transfer.Mode = TransferMode::Ymodem;
    R.HeaderSize = header.Size;
    R.HeaderModified = header.Modified;
    uint16_t code = 0;
    const FolderCreate created = CreateInFolder(Transfer.DataFile, header.Name, true, code);
    const BatchFile& entry = Batch.Files.back();
    WindClose();
    ShowRecvScreen(PrintableName(entry.Stored) + " (" + BatchPosition() + ")");
    if (created != FolderCreate::Created) {
        R.OpenError = code;
        NoteEnding(entry.Why);
        RecvField(RecvFields::Status,
                  entry.Why == EndReasons::BadName ? BatchText::BadName : BatchText::NoCreate);
        CancelSender();
        return false;
    }
    Transfer.FileOpened = true;
    Transfer.FileCreatedHere = true;
    ShowBatchProgress();
    SendRaw(Ctl::ACK);
    RecvField(RecvFields::Mode, TextsOf(Transfer.Mode).Receive);
    SendRaw(Ctl::StartCrc);
    return true;
}

// A file of a receive into a folder is whole and written: closed, so that a later file
// that fails cannot take it along, and counted.
bool KeepFolderFile() {
    const bool closed = FileClose(Transfer.DataFile) == FileResult::Ok;
    BatchFile& entry = Batch.Files.back();
    entry.Bytes = R.BytesWritten;
    if (!closed) {
        // The data may not be on the disk: the file is no more whole than a cut one.
        NoteEnding(EndReasons::DiskWrite);
        R.ReceiveDone = false;
        return false;
    }
    Transfer.FileOpened = false;
    Transfer.FileCreatedHere = false;
    return true;
}
