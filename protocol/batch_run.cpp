// A run of several files: see batch_run.h.
#include "protocol/batch_run.h"

#include "protocol/safe_name.h"

BatchRun Batch;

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
    if (total == 0 && Batch.FilesLeft > 0) total = Batch.Current + Batch.FilesLeft - 1;
    if (total > 0) text += " of " + std::to_string(total);
    return text;
}

std::string BatchProgress(int64_t done, int64_t whole) {
    std::string text = BatchPosition();
    if (whole <= 0 || done < 0 || done > whole) return text;
    constexpr int64_t InKilobytes = 1000000;
    text += ", " + std::to_string(done * 100 / whole) + "% of ";
    text += whole < InKilobytes ? std::to_string(whole) + " bytes" : std::to_string(whole / 1024) + " KB";
    return text;
}
