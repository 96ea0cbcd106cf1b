// A run of several files: see batch_run.h.
#include "protocol/batch_run.h"

#include "protocol/safe_name.h"
#include "protocol/transfer_state.h"

// Holds the one shared record of a run of several files and turns it into a verdict and display
// text. A file offered to a folder is created on disk first and then entered in Batch.Files, as
// whole or numbered before its data has come. The functions after that only report, so their
// answers depend on the entries and counters being brought up to date as files end.
BatchRun Batch;

namespace {

// No more copies of one name than this: a folder that holds them all is not a folder
// to receive into.
inline constexpr int MostCopies = 999;
inline constexpr uint16_t RecordSize = 128;

}  // namespace

FolderCreate CreateInFolder(RecordFile& file, const std::string& offered, bool numbered, uint16_t& code) {
    const size_t most = FolderLongestName(Batch.Target);
    const std::string safe = SafeName(offered, most);
    BatchFile entry;
    entry.Offered = safe.empty() ? PrintableName(offered) : safe;
    entry.Stored = entry.Offered;
    entry.Outcome = FileOutcome::Whole;
    // This answer stands when the name has nothing usable in it: no create is tried, and the loop
    // below is passed over.
    code = FileResult::PathNotFound;
    if (!safe.empty()) code = FileCreateIn(file, Batch.Target, safe, RecordSize);
    // Only a taken name moves on to the next number; any other error ends the search at once.
    for (int n = 1; numbered && code == FileResult::FileExists && n <= MostCopies; ++n) {
        entry.Stored = NumberedName(safe, n, most);
        entry.Outcome = FileOutcome::Numbered;
        code = FileCreateIn(file, Batch.Target, entry.Stored, RecordSize);
    }
    FolderCreate result = FolderCreate::Created;
    if (!numbered && code == FileResult::FileExists) {
        entry.Outcome = FileOutcome::Exists;
        result = FolderCreate::Exists;
    } else if (code != FileResult::Ok) {
        // A numbered create also lands here with FileExists, once all 999 copies are taken.
        entry.Outcome = FileOutcome::Failed;
        entry.Why = safe.empty() ? EndReasons::BadName : EndReasons::CannotCreate;
        result = FolderCreate::Refused;
    }
    Batch.Files.push_back(entry);
    return result;
}

std::string BatchFileLine(const BatchFile& file) {
    std::string line = "  " + PrintableName(file.Stored) + ", " + std::to_string(file.Bytes) + " bytes, ";
    switch (file.Outcome) {
        case FileOutcome::Whole:
            return line + "ok";
        case FileOutcome::Exists:
            return line + "skipped: exists";
        case FileOutcome::Numbered:
            return line + "stored as " + PrintableName(file.Stored) + " (" + PrintableName(file.Offered) +
                   " exists)";
        case FileOutcome::Refused:
            return line + "refused";
        case FileOutcome::Failed:
            break;
    }
    return line + "failed: " + (file.Why != nullptr ? file.Why : "cut short");
}

bool BatchSucceeded() {
    if (Batch.Files.empty()) return false;
    for (const BatchFile& f : Batch.Files) {
        if (f.Outcome != FileOutcome::Whole && f.Outcome != FileOutcome::Exists &&
            f.Outcome != FileOutcome::Numbered)
            return false;
    }
    return true;
}

std::string BatchPosition() {
    std::string text = std::to_string(Batch.Current);
    int total = static_cast<int>(Batch.Names.size());
    // FilesLeft counts the current file too, hence the minus one: file 2 with 2 left gives 2 + 2 -
    // 1 = 3, "2 of 3".
    if (total == 0 && Batch.FilesLeft > 0) total = Batch.Current + Batch.FilesLeft - 1;
    if (total > 0) text += " of " + std::to_string(total);
    return text;
}

std::string BatchProgress(int64_t done, int64_t whole) {
    std::string text = BatchPosition();
    if (whole <= 0 || done < 0 || done > whole) return text;
    constexpr int64_t InKilobytes = 1000000;
    // Multiplying before dividing keeps the share from truncating to 0: 500000 of 2000000 gives
    // "25% of 1953 KB".
    text += ", " + std::to_string(done * 100 / whole) + "% of ";
    text += whole < InKilobytes ? std::to_string(whole) + " bytes" : std::to_string(whole / 1024) + " KB";
    return text;
}

int64_t BatchBytes(const std::vector<std::string>& names) {
    int64_t total = 0;
    for (const std::string& name : names) {
        RecordFile probe;
        int32_t bytes = 0;
        // With records of one byte, the record count is the file's length in bytes.
        if (FileOpen(probe, name, 1, false) == FileResult::Ok &&
            FileSizeRecords(probe, bytes) == FileResult::Ok)
            total += bytes;
        (void)FileClose(probe);
    }
    return total;
}
