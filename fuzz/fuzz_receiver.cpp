// Fuzz target: the receiver's whole path from the bytes on the line to the file on disk.
//
// The input (receive_input.h) is what the far end sends on COM1, started by one of the
// receiver's start signals and spread over virtual time. ReceiveFile runs on the bench
// in a scratch directory, with the start-up's take-over of COM1 and the program's
// globals at their load-time values. Whatever the line brings, the run must:
//   - neither crash nor trip a sanitizer, nor end the program (no run-time error: the
//     disk is only ever full, never failing), nor wait for input that never comes;
//   - on success (TransferFailed clear) have ended the EOT exchange (ReceiveDone) and
//     left a file of exactly BlocksReceived whole 128-byte records;
//   - on failure leave no file behind.
// A broken invariant aborts, which libFuzzer reports as a crash with the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "display/status.h"
#include "display/windows.h"
#include "fuzz_support.h"
#include "platform/bench.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "receive_input.h"
#include "serial/serial_port.h"

namespace {

using fuzz_support::TakeCom1;

const std::string& ScratchDir() { return fuzz_support::ScratchDir("/tmp/kestrel-fuzz-rx-XXXXXX"); }

[[noreturn]] void Broken(const char* what) {
    const TransferState& t = Transfer;
    const ReceiveState& r = Receiving;
    std::fprintf(stderr,
                 "receiver invariant broken: %s (TransferFailed %d, ReceiveDone %d, BlocksReceived %d, "
                 "BufSlot %d, LastBlock %d)\n",
                 what, t.TransferFailed, r.ReceiveDone, static_cast<int>(r.BlocksReceived),
                 static_cast<int>(r.BufSlot), static_cast<int>(r.LastBlock));
    std::abort();
}

uint8_t TriggerByte(uint8_t trigger) {
    switch (trigger) {
        case fuzz_input::Trigger::Windowed:
            return 'W';
        case fuzz_input::Trigger::Crc:
            return 'C';
        case fuzz_input::Trigger::Checksum:
            return 0x15;  // NAK
        default:
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz_input::Parsed input = fuzz_input::Parse(data, size);
    const std::string path = ScratchDir() + "/in.dat";
    ::unlink(path.c_str());

    platform::Bench bench;
    platform::ScriptedLine& line = bench.Com(1);
    bool fired = false;
    const bool anyByte = input.trigger == fuzz_input::Trigger::AnyByte;
    const uint8_t trigger = TriggerByte(input.trigger);
    line.onTransmit = [&](uint8_t b) {
        if (fired) {
            if (input.hangUp && line.Pending() == 0) line.carrier = false;
            return;
        }
        if (!anyByte && b != trigger) return;
        fired = true;
        const uint64_t start = bench.NowMs() + 2;
        for (const auto& t : input.stream) line.FeedAt(start + t.atMs, {t.byte});
    };
    if (input.keyAtMs >= 0) bench.PressKeyAt(static_cast<uint64_t>(input.keyAtMs), 24);

    const int rc = bench.Run([&] {
        TakeCom1();
        if (input.diskFree >= 0) platform::SetDiskFree(input.diskFree);
        ReceiveFile(path);
    });
    line.onTransmit = nullptr;

    if (rc == platform::Bench::Stalled) Broken("the receive waited for input that never comes");
    if (rc != -1) Broken("the receive ended the program");

    const TransferState& t = Transfer;
    const ReceiveState& r = Receiving;
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!t.TransferFailed) {
        if (!r.ReceiveDone) Broken("success without the EOT exchange");
        if (!exists) Broken("success without a file");
        // A YMODEM header's length, when it gave one, cuts the file; otherwise it is
        // whole records.
        const int64_t blocksBytes = static_cast<int64_t>(r.BlocksReceived) * BlockSize;
        const bool sized = t.Mode == TransferMode::Ymodem && r.HeaderSize >= 0;
        if (sized && r.HeaderSize > blocksBytes) Broken("success with less than the header said");
        const int64_t expected = sized ? r.HeaderSize : blocksBytes;
        if (!sized && st.st_size % BlockSize != 0) Broken("file is not whole records");
        if (st.st_size != static_cast<off_t>(expected)) {
            std::fprintf(stderr, "file of %lld bytes\n", static_cast<long long>(st.st_size));
            Broken("file size differs from the blocks accepted");
        }
    } else {
        if (r.ReceiveDone) Broken("failure reported after a completed EOT exchange");
        if (exists) Broken("a failed receive left its file");
    }
    if (r.BufSlot < 1 || r.BufSlot > BufferSlots) Broken("buffer slot out of range");
    // For checking what a seed or a crash input does: KESTREL_FUZZ_VERBOSE=1.
    static const bool verbose = std::getenv("KESTREL_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "receive: %s, mode %s, %d blocks, %d errors, %llu ms virtual\n",
                     t.TransferFailed ? "failed" : "done",
                     t.WindowedMode ? "windowed"
                     : t.CrcMode    ? "CRC"
                                    : "checksum",
                     static_cast<int>(r.BlocksReceived), static_cast<int>(r.ErrorCount),
                     static_cast<unsigned long long>(bench.NowMs()));
    }

    // A completed receive leaves its file open for the end of the program; here the
    // next run follows at once.
    FileClose(Transfer.DataFile);
    ::unlink(path.c_str());
    return 0;
}
