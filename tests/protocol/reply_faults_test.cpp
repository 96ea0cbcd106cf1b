// Whole windowed sends against a receiver that keeps the protocol's rules (ModelReceiver),
// with one fault on the line: a sequence byte flipped, replies lost, an EOT or its answer
// damaged. Each case must end with the file complete and both sides successful, or with
// both failed and no file; never with one side's success over a file that is short or
// different. Virtual time: the receiver's and the sender's 15- and 24-second waits cost
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/windows.h"
#include "model_receiver.h"
#include "platform/machine.h"
#include "protocol/packet.h"
#include "protocol/sender.h"
#include "protocol/transfer_state.h"
#include "scripted_receiver.h"

namespace {

using model_receiver::ModelReceiver;
using model_receiver::Reply;
using sender_test::Padded;
using sender_test::Pattern;
using sender_test::TakePort;
using sender_test::TempFile;

enum class Outcome { Complete, BothFailed };

struct FaultCase {
    std::string name;
    int32_t blocks;
    std::function<void(ModelReceiver&)> arm;
    Outcome want = Outcome::Complete;
};

struct Run {
    bool senderOk = false;
    bool receiverDone = false;
    bool receiverFailed = false;
    bool fileRight = false;
    uint64_t endMs = 0;
};

Run SendAgainstModel(const FaultCase& c) {
    platform::Bench bench;
    ModelReceiver receiver(bench);
    c.arm(receiver);
    const std::vector<uint8_t> bytes = Pattern(static_cast<size_t>(c.blocks) * 128 - 50, 11);
    TempFile file(bytes);
    const int rc = bench.Run([&] {
        TakePort();
        platform::SetHeapLimit(WindMinHeap - 1);
        bench.Com(1).FeedAt(bench.NowMs() + 1000, {Ctl::StartWindowed});
        SendFile(file.Path());
    });
    EXPECT_EQ(rc, -1) << c.name;
    Run r;
    r.senderOk = !Transfer.TransferFailed;
    r.receiverDone = receiver.done;
    r.receiverFailed = !receiver.done;
    r.fileRight = receiver.file == Padded(bytes);
    r.endMs = bench.NowMs();
    return r;
}

void Check(const FaultCase& c) {
    SCOPED_TRACE(c.name);
    const Run r = SendAgainstModel(c);
    // Never a success over a wrong file, on either side.
    if (r.senderOk || r.receiverDone) {
        EXPECT_TRUE(r.fileRight) << "a success with the file short or different";
    }
    if (c.want == Outcome::Complete) {
        EXPECT_TRUE(r.senderOk) << "the sender failed";
        EXPECT_TRUE(r.receiverDone) << "the receiver did not end the file";
        EXPECT_TRUE(r.fileRight);
    } else {
        EXPECT_FALSE(r.senderOk);
        EXPECT_FALSE(r.receiverDone);
    }
}

// Changes the n-th reply of a kind for a block (occurrence 0 unless given).
std::function<void(ModelReceiver&)> OnReply(Reply kind, int32_t block,
                                            std::function<void(std::vector<uint8_t>&)> change,
                                            int occurrence = 0) {
    return [=](ModelReceiver& m) {
        m.mangleReply = [=](Reply k, int32_t b, int n, std::vector<uint8_t>& bytes) {
            if (k == kind && b == block && n == occurrence) change(bytes);
        };
    };
}

std::function<void(std::vector<uint8_t>&)> FlipLast(uint8_t mask) {
    return [=](std::vector<uint8_t>& bytes) { bytes.back() ^= mask; };
}
std::function<void(std::vector<uint8_t>&)> Flip(size_t at, uint8_t mask) {
    return [=](std::vector<uint8_t>& bytes) { bytes[at] ^= mask; };
}
void Lose(std::vector<uint8_t>& bytes) { bytes.clear(); }

// Damages the data line: the packet of `block` on its first send (a data byte flipped),
// and the n-th EOT (counted from 1) with a mask.
struct DataFaults {
    int32_t damagedBlock = 0;
    int eot = 0;
    uint8_t eotMask = 0;
    int eot2 = 0;
    uint8_t eot2Mask = 0;
};

std::function<bool(uint8_t&)> DataLine(ModelReceiver& m, DataFaults f) {
    struct State {
        int eotsSeen = 0;
        int32_t packets = 0;
        size_t inPacket = 0;
        bool hit = false;
    };
    auto st = std::make_shared<State>();
    return [&m, f, st](uint8_t& b) {
        if (!m.InPacket() && b == Ctl::SYN) {
            ++st->packets;
            st->inPacket = 0;
        }
        if (m.InPacket()) ++st->inPacket;
        // The packet of the damaged block is the first one sent with its number: every
        // packet before it went out once in a run with no other fault.
        if (f.damagedBlock != 0 && !st->hit && st->packets == f.damagedBlock && st->inPacket == 40) {
            b ^= 0x20;
            st->hit = true;
        }
        if (!m.InPacket() && b == Ctl::EOT) {
            ++st->eotsSeen;
            if (st->eotsSeen == f.eot) b ^= f.eotMask;
            if (st->eotsSeen == f.eot2) b ^= f.eot2Mask;
        }
        return true;
    };
}

std::function<void(ModelReceiver&)> Both(std::function<void(ModelReceiver&)> a,
                                         std::function<void(ModelReceiver&)> b) {
    return [=](ModelReceiver& m) {
        a(m);
        b(m);
    };
}

std::function<void(ModelReceiver&)> Data(DataFaults f) {
    return [=](ModelReceiver& m) { m.mangleData = DataLine(m, f); };
}

// Every single-bit flip of the sequence byte of one ACK, early in the file, in the
// middle, in the last window and on the last block; alone, and with the packet two
// blocks later damaged, so that a NAK is read from whatever count the flip left.
TEST(ReplyFaults, FlippedSequenceByteOfOneAck) {
    const int32_t blocks = 40;
    for (int32_t block : {2, 20, 37, 38, 40}) {
        for (int bit = 0; bit < 8; ++bit) {
            for (bool damageAfter : {false, true}) {
                if (damageAfter && block + 2 > blocks) continue;
                FaultCase c{"ACK of block " + std::to_string(block) + " seq bit " + std::to_string(bit) +
                                (damageAfter ? ", block " + std::to_string(block + 2) + " damaged" : ""),
                            blocks,
                            OnReply(Reply::PacketAck, block, FlipLast(static_cast<uint8_t>(1u << bit)))};
                if (damageAfter) {
                    c.arm = Both(c.arm, Data({block + 2}));
                }
                Check(c);
            }
        }
    }
}

// The two runs that the fault was found in, as byte scripts: a sequence byte 02 read as
// 03 early in a 128-block file with a damaged packet later; and 40 blocks with block
// 30's sequence byte 2 -> 3 and block 38 damaged, where the sender used to end the file
// with EOT while the receiver still asked for block 38.
TEST(ReplyFaults, TheTwoRunsOfTheFault) {
    Check({"ACK 02 read as 03, block 14 damaged", 128,
           Both(OnReply(Reply::PacketAck, 2, FlipLast(0x01)), Data({14}))});
    Check({"block 30's sequence byte 2 -> 3, block 38 damaged", 40,
           Both(OnReply(Reply::PacketAck, 30, FlipLast(0x01)), Data({38}))});
}

// ACKs lost whole: the next one that arrives skips 2, 3 or 4 blocks, legitimately. In
// the middle of the file and at its end, where no later ACK can confirm the claim and
// the receiver's own timeout does.
TEST(ReplyFaults, LostAcks) {
    for (int32_t first : {10, 38, 40}) {
        for (int lost = 1; lost <= 3; ++lost) {
            if (first + lost - 1 > 40) continue;
            FaultCase c{std::to_string(lost) + " ACKs lost from block " + std::to_string(first), 40,
                        [=](ModelReceiver& m) {
                            m.mangleReply = [=](Reply k, int32_t b, int n, std::vector<uint8_t>& bytes) {
                                if (k == Reply::PacketAck && n == 0 && b >= first && b < first + lost)
                                    bytes.clear();
                            };
                        }};
            Check(c);
        }
    }
}

// The end of the file: an EOT damaged (first, second, both; a flipped bit anywhere),
// the NAK answering the first EOT damaged, the last ACK lost.
TEST(ReplyFaults, DamagedEndOfFile) {
    for (int bit = 0; bit < 8; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(1u << bit);
        const std::string b = " bit " + std::to_string(bit);
        Check({"first EOT" + b, 20, Data({0, 1, mask})});
        Check({"second EOT" + b, 20, Data({0, 2, mask})});
        Check({"first and second EOT" + b, 20, Data({0, 1, mask, 2, mask})});
        Check({"NAK of the first EOT" + b, 20, OnReply(Reply::EotNak, 20, Flip(0, mask))});
    }
    Check({"first EOT read as ACK (04 -> 06)", 128, Data({0, 1, 0x02})});
    Check({"second EOT 04 -> 44", 128, Data({0, 2, 0x40})});
    Check({"NAK of the first EOT lost", 20, OnReply(Reply::EotNak, 20, Lose)});
    Check({"the last ACK lost", 20, OnReply(Reply::EotAck, 20, Lose)});
}

}  // namespace

namespace {

using sender_test::Action;
using sender_test::PeerMode;
using sender_test::ScriptedReceiver;
using sender_test::SeenPacket;

// A receiver that answers every packet with nonsense: only sequence bytes, ACKs without
// them, or NAKs for blocks further on than anything sent. The send ends as a failure
// within the error limit's time, with the one EOT of a send that ran out of errors.
TEST(ReplyFaults, NonsenseRepliesEndTheSendAsAFailure) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(int32_t wanted)> reply;
    };
    const std::vector<Case> cases = {
        {"sequence bytes only",
         [](int32_t wanted) { return std::vector<uint8_t>{static_cast<uint8_t>(wanted & 3)}; }},
        {"ACK ACK ACK",
         [](int32_t) {
             return std::vector<uint8_t>{Ctl::ACK, Ctl::ACK, Ctl::ACK};
         }},
        {"NAK for blocks never sent",
         [](int32_t wanted) {
             return std::vector<uint8_t>{Ctl::NAK, static_cast<uint8_t>((wanted + 6) & 3)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bench bench;
        ScriptedReceiver peer(bench, PeerMode::Windowed);
        peer.decide = [&](size_t, int32_t wanted, const SeenPacket&) {
            return std::optional<Action>(Action{false, c.reply(wanted)});
        };
        peer.eotScript = {{Ctl::NAK, 1}, {Ctl::NAK, 1}, {Ctl::NAK, 1}, {Ctl::NAK, 1},
                          {Ctl::NAK, 1}, {Ctl::NAK, 1}, {Ctl::NAK, 1}, {Ctl::NAK, 1},
                          {Ctl::NAK, 1}, {Ctl::NAK, 1}, {Ctl::NAK, 1}, {Ctl::NAK, 1}};
        TempFile file(Pattern(20 * 128, 3));
        const int rc = bench.Run([&] {
            TakePort();
            platform::SetHeapLimit(WindMinHeap - 1);
            bench.Com(1).FeedAt(bench.NowMs() + 1000, {Ctl::StartWindowed});
            SendFile(file.Path());
        });
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(Transfer.TransferFailed);
        EXPECT_EQ(peer.accepted, 0);
        EXPECT_LE(peer.eots, 1);
        // Eleven ack timeouts of about 24 s at the most.
        EXPECT_LT(bench.NowMs(), 11u * 25u * 1000u + 60u * 1000u);
    }
}

}  // namespace

namespace {

// The faults at the end of a file (and two in its middle) as a table, against the model
// receiver on a 115200-baud line: each must end with the file complete and both sides
// successful. The time from the fault to the next progress (the next block accepted, or
// at the end of the file the receiver's ACK of the EOT) is printed for the record; it is
// measured here, not required here.
TEST(ReplyFaults, RecoveryTable) {
    struct Row {
        const char* name;
        std::function<void(ModelReceiver&, uint64_t& faultMs)> arm;
        int32_t progressBlock;  // the block whose acceptance is progress; 0: the first EOT
    };
    const int32_t blocks = 12;
    // The first reply of a kind (for blocks first to last, or any block when first is 0)
    // changed by change; the fault's time is taken when it happens. Damages the data line
    // as data says, too.
    using Change = std::function<void(std::vector<uint8_t>&)>;
    auto replies = [](Reply kind, int32_t first, int32_t last, Change change, DataFaults data = {}) {
        return [=](ModelReceiver& m, uint64_t& faultMs) {
            if (data.damagedBlock != 0 || data.eot != 0) m.mangleData = DataLine(m, data);
            m.mangleReply = [=, &faultMs](Reply k, int32_t b, int n, std::vector<uint8_t>& bytes) {
                const bool block = first == 0 ? faultMs == 0 : n == 0 && b >= first && b <= last;
                if (k != kind || !block) return;
                if (faultMs == 0) faultMs = 1;  // marked; the time is taken below
                change(bytes);
            };
        };
    };
    // Bytes of the last block's first packet lost on the line: count of them from the
    // byte at `from` (the SYN is byte 0).
    auto dropInLast = [](size_t from, size_t count) {
        return [=](ModelReceiver& m, uint64_t& faultMs) {
            auto seen = std::make_shared<std::pair<int, size_t>>(0, 0);  // packets, bytes into it
            m.mangleData = [=, &m, &faultMs](uint8_t& b) {
                if (!m.InPacket() && b == Ctl::SYN) {
                    ++seen->first;
                    seen->second = 0;
                }
                const size_t at = seen->second++;
                const bool lost = seen->first == 12 && at >= from && at < from + count;
                if (lost && faultMs == 0) faultMs = 1;
                return !lost;
            };
        };
    };
    const std::vector<Row> rows = {
        {"the ACK of the last block lost", replies(Reply::PacketAck, 12, 12, Lose), 0},
        {"the ACKs of blocks 10 and 11 lost", replies(Reply::PacketAck, 10, 11, Lose), 0},
        {"all four ACKs of the last window lost", replies(Reply::PacketAck, 9, 12, Lose), 0},
        {"the last block's ACK damaged (ACK 0 read as ACK 1)",
         replies(Reply::PacketAck, 12, 12, FlipLast(0x01)), 0},
        {"a NAK damaged (block 6 damaged, its NAK read as 0x17)",
         replies(Reply::PacketNak, 0, 0, Flip(0, 0x02), {6}), 6},
        {"a NAK damaged to XON (block 6 damaged, NAK 15 -> 11)",
         replies(Reply::PacketNak, 0, 0, Flip(0, 0x04), {6}), 6},
        {"the damaged EOT with the last ACK lost", replies(Reply::PacketAck, 12, 12, Lose, {0, 1, 0x20}), 0},
        {"the last packet lost whole", dropInLast(0, 1000), 0},
        {"a byte lost in the last packet", dropInLast(40, 1), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::Bench bench;
        ModelReceiver receiver(bench);
        uint64_t faultMs = 0;
        uint64_t progressMs = 0;
        row.arm(receiver, faultMs);
        // Wrap the hooks: the fault's time when it happens, progress when it comes.
        auto reply = receiver.mangleReply;
        receiver.mangleReply = [&](Reply k, int32_t b, int n, std::vector<uint8_t>& bytes) {
            const uint64_t marked = faultMs;
            if (reply) reply(k, b, n, bytes);
            if (marked == 0 && faultMs != 0) faultMs = bench.NowMs();
            const bool progress =
                row.progressBlock == 0 ? k == Reply::EotAck : k == Reply::PacketAck && b == row.progressBlock;
            if (faultMs != 0 && progressMs == 0 && progress) progressMs = bench.NowMs();
        };
        auto data = receiver.mangleData;
        receiver.mangleData = [&](uint8_t& b) {
            const uint64_t marked = faultMs;
            const bool keep = data ? data(b) : true;
            if (marked == 0 && faultMs != 0) faultMs = bench.NowMs();
            return keep;
        };
        const std::vector<uint8_t> bytes = Pattern(static_cast<size_t>(blocks) * 128 - 50, 11);
        TempFile file(bytes);
        const int rc = bench.Run([&] {
            TakePort();
            platform::SetHeapLimit(WindMinHeap - 1);
            bench.Com(1).FeedAt(bench.NowMs() + 1000, {Ctl::StartWindowed});
            SendFile(file.Path());
        });
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(Transfer.TransferFailed) << "the sender failed";
        EXPECT_TRUE(receiver.done) << "the receiver did not end the file";
        EXPECT_EQ(receiver.file, Padded(bytes));
        EXPECT_NE(progressMs, 0u) << "no progress after the fault";
        std::printf("recovery: %-55s fault to progress %5llu ms, run %6llu ms\n", row.name,
                    static_cast<unsigned long long>(progressMs - faultMs),
                    static_cast<unsigned long long>(bench.NowMs()));
    }
}

}  // namespace
