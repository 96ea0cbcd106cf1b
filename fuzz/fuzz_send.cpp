// Fuzz target: whole windowed sends against a receiver that keeps the protocol's rules
// (ModelReceiver of the sender's tests), whose replies pass a faulty line.
//
// The input chooses the file and the faults: bits flipped in reply bytes, reply bytes
// lost or sent twice, and bytes of the data line (packets, EOTs) flipped or lost. The
// sender must:
//   - neither crash nor trip a sanitizer, nor stall;
//   - report success only if the receiver holds every block of the file, in order;
//   - never end the file with EOT before the receiver holds every block: a receiver
//     that ends the file on the EOT exchange must end it whole;
//   - with a single fault anywhere, complete: both sides successful.
// Reply faults stand at least kSpacing reply bytes apart: two damaged replies in a row
// can fake anything a sequence number of two bits can say, and no rule could tell.
//
// Input: byte 0 the number of blocks (1 to 70); byte 1 bit 0 a slow line (replies 30 ms
// later), bit 1 the file's last block partial; byte 2 the number of faults (0 to 15),
// then 4 bytes for each: a position (16 bits, high first: the reply byte, or the data
// byte, counted from 0), the kind (below) and a bit; the rest is the file's pattern.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "display/windows.h"
#include "model_receiver.h"
#include "platform/bench.h"
#include "platform/machine.h"
#include "protocol/packet.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "scripted_receiver.h"

namespace {

using model_receiver::ModelReceiver;
using model_receiver::Reply;

[[noreturn]] void Broken(const char* what, const ModelReceiver& m) {
    const TransferState& t = Transfer;
    const SendState& s = Sending;
    std::fprintf(stderr,
                 "send invariant broken: %s (TransferFailed %d, LastAcked %d, SureAcked %d, TotalBlocks %d; "
                 "receiver %s with %d blocks)\n",
                 what, t.TransferFailed, static_cast<int>(s.Window.LastAcked),
                 static_cast<int>(s.Window.SureAcked), static_cast<int>(s.TotalBlocks),
                 m.done     ? "done"
                 : m.failed ? "failed"
                            : "waiting",
                 static_cast<int>(m.accepted));
    std::abort();
}

enum class Kind : uint8_t { FlipReply, LoseReply, DoubleReply, FlipData, LoseData, Count };

struct Fault {
    uint32_t at;
    Kind kind;
    uint8_t bit;
};

constexpr uint32_t kSpacing = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return -1;
    const int32_t blocks = data[0] % 70 + 1;
    const bool slow = data[1] & 1;
    const bool partial = data[1] & 2;
    size_t at = 3;
    std::vector<Fault> replyFaults;
    std::vector<Fault> dataFaults;
    for (int n = data[2] % 16; n > 0 && at + 4 <= size; --n, at += 4) {
        const Fault f{static_cast<uint32_t>(data[at] << 8 | data[at + 1]),
                      static_cast<Kind>(data[at + 2] % static_cast<uint8_t>(Kind::Count)), data[at + 3]};
        (f.kind == Kind::FlipData || f.kind == Kind::LoseData ? dataFaults : replyFaults).push_back(f);
    }
    std::sort(replyFaults.begin(), replyFaults.end(),
              [](const Fault& a, const Fault& b) { return a.at < b.at; });
    std::vector<Fault> spaced;
    for (const Fault& f : replyFaults) {
        if (spaced.empty() || f.at >= spaced.back().at + kSpacing) spaced.push_back(f);
    }
    replyFaults = spaced;
    const size_t faults = replyFaults.size() + dataFaults.size();

    std::vector<uint8_t> bytes =
        sender_test::Pattern(static_cast<size_t>(blocks) * 128 - (partial ? 77 : 0), 5);
    if (at < size) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = data[at + i % (size - at)];
    }
    sender_test::TempFile file(bytes);

    platform::Bench bench;
    ModelReceiver receiver(bench);
    if (slow) receiver.replyDelayMs = 30;
    uint32_t replyIndex = 0;
    receiver.mangleReply = [&](Reply, int32_t, int, std::vector<uint8_t>& out) {
        std::vector<uint8_t> changed;
        for (uint8_t b : out) {
            const uint32_t i = replyIndex++;
            bool lost = false;
            bool twice = false;
            for (const Fault& f : replyFaults) {
                if (f.at != i) continue;
                if (f.kind == Kind::FlipReply) b ^= static_cast<uint8_t>(1u << (f.bit % 8));
                if (f.kind == Kind::LoseReply) lost = true;
                if (f.kind == Kind::DoubleReply) twice = true;
            }
            if (!lost) changed.push_back(b);
            if (twice) changed.push_back(b);
        }
        out = changed;
    };
    uint32_t dataIndex = 0;
    receiver.mangleData = [&](uint8_t& b) {
        const uint32_t i = dataIndex++;
        for (const Fault& f : dataFaults) {
            if (f.at != i) continue;
            if (f.kind == Kind::LoseData) return false;
            b ^= static_cast<uint8_t>(1u << (f.bit % 8));
        }
        return true;
    };

    const int rc = bench.Run([&] {
        sender_test::TakePort();
        platform::SetHeapLimit(WindMinHeap - 1);
        bench.Com(1).FeedAt(bench.NowMs() + 1000, {Ctl::StartWindowed});
        SendFile(file.Path());
    });
    if (rc == platform::Bench::Stalled) Broken("the send waited for input that never comes", receiver);
    if (rc != -1) Broken("the send ended the program", receiver);

    const bool whole = receiver.file == sender_test::Padded(bytes);
    if (!Transfer.TransferFailed && !whole)
        Broken("success without the receiver holding the whole file", receiver);
    if (receiver.done && !whole)
        Broken("the file ended with EOT before the receiver held it whole", receiver);
    if (faults <= 1 && (Transfer.TransferFailed || !receiver.done)) {
        Broken("a single fault failed the transfer", receiver);
    }
    static const bool verbose = std::getenv("KESTREL_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "send: %s, receiver %s, %d blocks, %zu faults, %llu ms virtual\n",
                     Transfer.TransferFailed ? "failed" : "done", receiver.done ? "done" : "not done",
                     static_cast<int>(blocks), faults, static_cast<unsigned long long>(bench.NowMs()));
    }
    return 0;
}
