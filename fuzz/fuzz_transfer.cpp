// Fuzz target: whole receives from a well-behaved sender over a faulty line.
//
// Where fuzz_receiver feeds the receiver any bytes at all, this target plays a real
// sender (the scripted sender of the receiver's tests: windowed with its go-back, CRC
// or checksum) and lets the input choose the file and the faults on the line: a bit
// flipped in a packet, a packet dropped or cut short, a control byte slipped into one
// (EOT, CAN, SOH, SYN, DLE, XON, XOFF, ACK, NAK). Since every fault is a single
// damage to a packet that its check value or its length gives away, the receive must
// never report success with a file other than the one sent:
//   - success only after the sender's EOT; in windowed mode only with the whole file,
//     in the plain modes with the blocks as they were sent (see the check below);
//   - failure: no file is left.
//
// Input: byte 0 the mode (0 windowed, 1 CRC, 2 checksum; modulo 3) and bit 7 a slow
// sender (replies 30 ms later, bytes 2 ms apart); byte 1 the number of blocks (1 to
// 70); byte 2 the number of faults (0 to 15), then 4 bytes for each: block (modulo the
// file's blocks), the send attempt it hits (0 to 3), the kind (below) and a position
// or bit; the rest is the pattern the file is made of, repeated (empty: a fixed one).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display/status.h"
#include "display/windows.h"
#include "fuzz_support.h"
#include "platform/bench.h"
#include "platform/files.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "scripted_sender.h"
#include "serial/serial_port.h"

namespace {

using receiver_test::PeerMode;

using fuzz_support::TakeCom1;

const std::string& ScratchDir() { return fuzz_support::ScratchDir("/tmp/kestrel-fuzz-tx-XXXXXX"); }

[[noreturn]] void Broken(const char* what) {
    const TransferState& t = Transfer;
    const ReceiveState& r = Receiving;
    std::fprintf(stderr,
                 "transfer invariant broken: %s (TransferFailed %d, ReceiveDone %d, BlocksReceived %d)\n",
                 what, t.TransferFailed, r.ReceiveDone, static_cast<int>(r.BlocksReceived));
    std::abort();
}

enum class Kind : uint8_t { FlipBit, Drop, Cut, Insert, Count };
constexpr uint8_t kInserted[] = {Ctl::EOT, Ctl::CAN,  Ctl::SOH, Ctl::SYN, Ctl::DLE,
                                 Ctl::XON, Ctl::XOFF, Ctl::ACK, Ctl::NAK};

struct Fault {
    int32_t block;
    int attempt;
    Kind kind;
    uint8_t arg;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return -1;
    const PeerMode mode = static_cast<PeerMode>((data[0] & 0x7F) % 3);
    const bool slow = data[0] & 0x80;
    const int32_t blocks = data[1] % 70 + 1;
    size_t at = 3;
    std::vector<Fault> faults;
    for (int n = data[2] % 16; n > 0 && at + 4 <= size; --n, at += 4) {
        faults.push_back({data[at] % blocks + 1, data[at + 1] % 4,
                          static_cast<Kind>(data[at + 2] % static_cast<uint8_t>(Kind::Count)), data[at + 3]});
    }
    std::vector<uint8_t> file = receiver_test::PatternFile(static_cast<size_t>(blocks), 7);
    if (at < size) {
        for (size_t i = 0; i < file.size(); ++i) file[i] = data[at + i % (size - at)];
    }

    const std::string path = ScratchDir() + "/in.dat";
    ::unlink(path.c_str());
    platform::Bench bench;
    receiver_test::ScriptedSender sender(bench, mode, file);
    if (slow) {
        sender.byteMs = 2;
        sender.replyDelayMs = 30;
    }
    // One fault at most per send of a packet: two could undo each other (two flips of
    // the same bit, or a pair an 8-bit sum cannot see).
    std::set<std::pair<int32_t, int>> hit;
    sender.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& line) {
        for (const Fault& f : faults) {
            if (f.block != block || f.attempt != attempt || !hit.insert({block, attempt}).second) continue;
            const size_t pos = line.empty() ? 0 : f.arg % line.size();
            switch (f.kind) {
                case Kind::FlipBit:
                    if (!line.empty()) line[pos] ^= static_cast<uint8_t>(1u << (f.arg % 8));
                    break;
                case Kind::Drop:
                    line.clear();
                    break;
                case Kind::Cut:
                    line.resize(pos);
                    break;
                case Kind::Insert:
                    line.insert(line.begin() + static_cast<std::ptrdiff_t>(pos),
                                kInserted[f.arg % sizeof kInserted]);
                    break;
                case Kind::Count:
                    break;
            }
        }
    };

    const int rc = bench.Run([&] {
        TakeCom1();
        ReceiveFile(path);
    });
    if (rc != -1) Broken("the receive ended the program or stalled");

    const TransferState& t = Transfer;
    const ReceiveState& r = Receiving;
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!t.TransferFailed) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
        // Every fault is on the data line, so a windowed sender hears the receiver's
        // replies as they were sent, each naming its block, and ends the file only after
        // its last block was acknowledged: a windowed success must hold the whole file.
        // Without sequence bytes an ACK does not say which block it is for, and the
        // scripted sender takes each one for its latest packet (an ACK of a repeat moves
        // it on), so it may end with EOT before its last block; the receiver cannot tell,
        // and its file is then the blocks that were sent. What it must never do is end
        // the file on anything but the sender's EOT, nor keep data that was not sent. A
        // receive that settled on checksum mode (the sender's answer to 'W' lost, say)
        // has only an 8-bit sum, which a slipped-in byte can fool, so there only the
        // length counts.
        const bool prefix = got.size() % BlockSize == 0 && got.size() <= file.size() &&
                            (!t.WindowedMode || got.size() == file.size()) &&
                            (!t.CrcMode || std::equal(got.begin(), got.end(), file.begin()));
        const bool early = sender.eotsSent == 0;
        if (early || !prefix) {
            std::fprintf(stderr, "file of %zu bytes, sent %zu; the sender sent %d EOTs and %s\n", got.size(),
                         file.size(), sender.eotsSent,
                         sender.done ? "saw its EOT acknowledged" : "saw no ACK to EOT");
            if (std::getenv("KESTREL_FUZZ_VERBOSE") != nullptr) {
                for (const auto& r : sender.replies) {
                    std::fprintf(stderr, "  %llu ms: %s %d\n", static_cast<unsigned long long>(r.atMs),
                                 r.code == Ctl::ACK ? "ACK" : "NAK", r.seq);
                }
            }
            Broken(early ? "success before the sender's EOT" : "success with a file other than the one sent");
        }
    } else if (exists) {
        Broken("a failed receive left its file");
    }
    static const bool verbose = std::getenv("KESTREL_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "transfer: %s, %d of %d blocks, %zu faults, %llu ms virtual\n",
                     t.TransferFailed ? "failed" : "done", static_cast<int>(r.BlocksReceived),
                     static_cast<int>(blocks), faults.size(), static_cast<unsigned long long>(bench.NowMs()));
    }
    FileClose(Transfer.DataFile);
    ::unlink(path.c_str());
    return 0;
}
