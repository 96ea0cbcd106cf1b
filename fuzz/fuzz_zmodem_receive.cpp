// Fuzz target: the ZMODEM receive, from the bytes on the line to the file on disk.
//
// Each input is used twice. First the decoder alone is fed every byte after the flags
// byte: whatever comes, a subpacket it reports stays within MostSubpacketData, and the
// file information of every subpacket is read without fault. Then the input is the far
// end of COM1 (receive_input.h): with trigger 0 the stream starts at the first 'W' of a
// receive without a switch, which must recognise the ZMODEM sender by itself; otherwise
// the receive has /Z and the stream starts at its first byte (its ZRINIT). ReceiveFile
// runs on the bench in a scratch directory. Whatever the line brings, the run must:
//   - neither crash nor trip a sanitizer, nor end the program, nor wait for input that
//     never comes (every wait is bounded);
//   - on success in ZMODEM have taken the file whole (ReceiveDone) and left exactly the
//     bytes it counted;
//   - on failure leave no file behind.
// A broken invariant aborts, which libFuzzer reports as a crash with the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform/bench.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/codec.h"
#include "protocol/zmodem/receive_state.h"
#include "receive_input.h"

namespace {

using fuzz_support::TakeCom1;

const std::string& ScratchDir() { return fuzz_support::ScratchDir("/tmp/kestrel-fuzz-zrx-XXXXXX"); }

[[noreturn]] void Broken(const char* what) {
    std::fprintf(
        stderr,
        "ZMODEM receive invariant broken: %s (TransferFailed %d, ReceiveDone %d, mode %d, position %u)\n",
        what, Transfer.TransferFailed, Receiving.ReceiveDone, static_cast<int>(Transfer.Mode),
        ZReceiving.Position);
    std::abort();
}

void DecodeAlone(const uint8_t* data, size_t size) {
    static Zmodem::Decoder decoder;
    decoder = Zmodem::Decoder{};
    for (size_t i = 1; i < size; ++i) {
        if (Zmodem::DecodeByte(decoder, data[i]) != Zmodem::Event::Subpacket) continue;
        if (decoder.DataLength > Zmodem::MostSubpacketData) Broken("a subpacket past the most");
        Zmodem::FileInfo info;
        if (Zmodem::ParseFileInfo(decoder.Data.data(), decoder.DataLength, info) == Zmodem::InfoResult::Ok &&
            (info.Name.empty() || info.Name.size() > Zmodem::MostNameBytes ||
             info.Length > Zmodem::MostFileLength))
            Broken("file information read past its bounds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodeAlone(data, size);

    const fuzz_input::Parsed input = fuzz_input::Parse(data, size);
    const std::string path = ScratchDir() + "/in.dat";
    ::unlink(path.c_str());

    platform::Bench bench;
    platform::ScriptedLine& line = bench.Com(1);
    const bool offers = input.trigger == fuzz_input::Trigger::Windowed;
    bool fired = false;
    line.onTransmit = [&](uint8_t b) {
        if (fired) {
            if (input.hangUp && line.Pending() == 0) line.carrier = false;
            return;
        }
        if (offers && b != 'W') return;
        fired = true;
        const uint64_t start = bench.NowMs() + 2;
        for (const auto& t : input.stream) line.FeedAt(start + t.atMs, {t.byte});
    };
    if (input.keyAtMs >= 0) bench.PressKeyAt(static_cast<uint64_t>(input.keyAtMs), 24);

    const int rc = bench.Run([&] {
        TakeCom1();
        Transfer.Given.Zmodem = !offers;
        if (input.diskFree >= 0) platform::SetDiskFree(input.diskFree);
        ReceiveFile(path);
    });
    line.onTransmit = nullptr;

    if (rc == platform::Bench::Stalled) Broken("the receive waited for input that never comes");
    if (rc != -1) Broken("the receive ended the program");

    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!Transfer.TransferFailed) {
        if (!Receiving.ReceiveDone) Broken("success without the file taken");
        if (!exists) Broken("success without a file");
        if (Transfer.Mode == TransferMode::Zmodem && st.st_size != static_cast<off_t>(ZReceiving.Position))
            Broken("file size differs from the bytes taken");
    } else {
        if (exists) Broken("a failed receive left its file");
    }
    static const bool verbose = std::getenv("KESTREL_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "receive: %s, mode %d, %u bytes, %llu ms virtual\n",
                     Transfer.TransferFailed ? "failed" : "done", static_cast<int>(Transfer.Mode),
                     ZReceiving.Position, static_cast<unsigned long long>(bench.NowMs()));
    }
    FileClose(Transfer.DataFile);
    ::unlink(path.c_str());
    return 0;
}
