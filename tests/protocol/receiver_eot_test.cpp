// The windowed receiver at the end of the file, on the bench: an EOT or its answer
// damaged, the last ACK lost, and a sender that ends the file while a block it was asked
// for has not come (its count of acknowledged blocks moved ahead by a damaged reply).
// Each ends with the whole file received or as a failure that leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "display/status.h"
#include "platform/bench.h"
#include "protocol/packet.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace receiver_test {
namespace {

using ReceiverEot = ReceiverBench;

// A flipped bit anywhere in the first EOT, the second or both, and in the NAK that
// answers the first, and the last ACK lost: the receiver asks again (its wait for a
// packet runs out) or takes the quiet after the first EOT for the second, and the file
// ends whole.
struct EotCase {
    std::string name;
    int eot;       // which EOT is damaged (from 0; -1 none; 2 both the first two)
    int nakBit;    // bit flipped in the NAK answering the first EOT, -1 none
    bool loseAck;  // the ACK that answers the last EOT never arrives
    int bit;
    friend void PrintTo(const EotCase& c, std::ostream* os) { *os << c.name << " bit " << c.bit; }
};

std::vector<EotCase> EotCases() {
    std::vector<EotCase> cases;
    for (int bit = 0; bit < 8; ++bit) {
        cases.push_back({"first EOT", 0, -1, false, bit});
        cases.push_back({"second EOT", 1, -1, false, bit});
        cases.push_back({"both EOTs", 2, -1, false, bit});
        cases.push_back({"NAK of the first EOT", -1, bit, false, bit});
    }
    cases.push_back({"the last ACK lost", -1, -1, true, 0});
    return cases;
}

class DamagedEnd : public ReceiverBench, public ::testing::WithParamInterface<EotCase> {};

TEST_P(DamagedEnd, StillEndsTheFileWhole) {
    const EotCase& c = GetParam();
    const auto file = PatternFile(40);
    ScriptedSender sender(bench, PeerMode::Windowed, file);
    sender.mangleEot = [&](int n, std::vector<uint8_t>& line) {
        if (n == c.eot || (c.eot == 2 && n < 2)) line[0] ^= static_cast<uint8_t>(1u << c.bit);
    };
    auto& com = bench.Com(1);
    auto inner = com.onTransmit;
    int naks = 0;
    com.onTransmit = [&](uint8_t b) {
        // The replies as the sender hears them.
        if (sender.eotsSent > 0 && b == Ctl::NAK && c.nakBit >= 0 && naks++ == 0) {
            b ^= static_cast<uint8_t>(1u << c.nakBit);
        }
        if (c.loseAck && Receiving.ReceiveDone && b == Ctl::ACK) return;
        inner(b);
    };
    EXPECT_EQ(Receive(), -1);
    ExpectCompleteReceive(*this, file);
    com.onTransmit = inner;
}

INSTANTIATE_TEST_SUITE_P(ReceiverEot, DamagedEnd, ::testing::ValuesIn(EotCases()));

// 40 blocks; block 38 arrives damaged and is asked for again, but the sender, whose
// count a damaged reply moved ahead, sends 39 and 40 and then EOT. That EOT must not end
// the file: it is answered with a NAK for block 38 (sequence byte 2), and neither it
// nor the quiet after it counts as the end.
// Segments of line bytes, each a given time after the receiver's first 'W' (one byte a
// millisecond inside a segment); everything the receiver sent back after it.
class TimedStream {
public:
    TimedStream(platform::Bench& bench, std::vector<std::pair<uint64_t, std::vector<uint8_t>>> segments)
        : bench_(bench), segments_(std::move(segments)) {
        bench_.Com(1).onTransmit = [this](uint8_t b) {
            if (fired_) {
                received.push_back(b);
                return;
            }
            if (b != Ctl::StartWindowed) return;
            fired_ = true;
            const uint64_t start = bench_.NowMs() + 2;
            uint64_t free = start;
            for (const auto& [atMs, bytes] : segments_) {
                uint64_t at = std::max(free, start + atMs);
                for (uint8_t x : bytes) bench_.Com(1).FeedAt(at++, {x});
                free = at;
            }
        };
    }
    ~TimedStream() { bench_.Com(1).onTransmit = nullptr; }
    std::vector<uint8_t> received;

private:
    platform::Bench& bench_;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> segments_;
    bool fired_ = false;
};

class EarlyEot : public ReceiverBench, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlyEot, WhileARejectedBlockHasNotComeDoesNotEndTheFile) {
    const bool senderGoesBack = GetParam();
    const auto file = PatternFile(40);
    auto block = [&](int n) {
        return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
    };
    PacketFaults bad;
    bad.badCheck = true;
    std::vector<uint8_t> packets;
    for (int n = 1; n <= 37; ++n)
        Append(packets, MakePacket(PeerMode::Windowed, static_cast<uint8_t>(n), block(n)));
    Append(packets, MakePacket(PeerMode::Windowed, 38, block(38), bad));
    Append(packets, MakePacket(PeerMode::Windowed, 39, block(39)));
    Append(packets, MakePacket(PeerMode::Windowed, 40, block(40)));
    // The sender waits for its window, then ends the file; 250 ms after the NAK it gets,
    // it sends EOT again, or (reading the NAK's sequence byte) goes back to block 38.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> segments = {{0, packets}, {8000, {Ctl::EOT}}};
    if (senderGoesBack) {
        std::vector<uint8_t> again;
        for (int n = 38; n <= 40; ++n)
            Append(again, MakePacket(PeerMode::Windowed, static_cast<uint8_t>(n), block(n)));
        segments.push_back({8300, again});
        segments.push_back({10000, {Ctl::EOT}});
        segments.push_back({10300, {Ctl::EOT}});
    } else {
        for (uint64_t at : {8300, 8600, 8900}) segments.push_back({at, {Ctl::EOT}});
    }
    TimedStream peer(bench, segments);
    FieldLog lastError(*this, bench.Com(1), RecvFields::LastError);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);
    EXPECT_TRUE(lastError.Saw("Blocks missing at EOT."));
    // The answer to the first EOT asks for block 38 (sequence byte 2).
    const std::vector<uint8_t>& r = peer.received;
    const std::vector<uint8_t> askFor38 = {Ctl::NAK, 2};
    EXPECT_NE(std::search(r.begin(), r.end(), askFor38.begin(), askFor38.end()), r.end());
    if (senderGoesBack) {
        ExpectCompleteReceive(*this, file);
    } else {
        ExpectFailedReceive(*this);
    }
}

INSTANTIATE_TEST_SUITE_P(ReceiverEot, EarlyEot, ::testing::Bool());

// Bad input from the sender's side: an EOT in the middle of a window, and bursts of
// noise over the last window. Each ends complete or as a clean failure.
TEST_F(ReceiverEot, EotInTheMiddleOfAWindowEndsWithWhatWasSent) {
    {
        const auto file = PatternFile(4);
        auto block = [&](int n) {
            return std::vector<uint8_t>(file.begin() + (n - 1) * kBlock, file.begin() + n * kBlock);
        };
        std::vector<uint8_t> stream;
        Append(stream, MakePacket(PeerMode::Windowed, 1, block(1)));
        Append(stream, MakePacket(PeerMode::Windowed, 2, block(2)));
        stream.push_back(Ctl::EOT);
        Append(stream, MakePacket(PeerMode::Windowed, 3, block(3)));
        Append(stream, MakePacket(PeerMode::Windowed, 4, block(4)));
        stream.push_back(Ctl::EOT);
        ScriptedStream peer(bench, 'W', stream);
        EXPECT_EQ(Receive(), -1);
        ExpectCompleteReceive(*this, file);
    }
}

TEST_F(ReceiverEot, NoiseOverTheLastWindowEndsCompleteOrCleanly) {
    {
        const auto file = PatternFile(40);
        ScriptedSender sender(bench, PeerMode::Windowed, file);
        sender.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& line) {
            if (block < 37 || attempt > 1) return;
            for (size_t i = 5; i < line.size(); i += 23) line[i] = static_cast<uint8_t>(line[i] * 7 + block);
        };
        EXPECT_EQ(Receive(), -1);
        if (Transfer.TransferFailed) {
            ExpectFailedReceive(*this);
        } else {
            ExpectCompleteReceive(*this, file);
        }
    }
}

}  // namespace
}  // namespace receiver_test
