// The receiver's windowed offer when the sender's first packet arrives damaged: the
// rest of that packet is passed over, so that the offer settles windowed mode on the
// next SYN, or the next offer catches the packet sent again, instead of the packet's
// bytes using up every offer and the receive falling back to checksum mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

#include "display/status.h"
#include "platform/bench.h"
#include "protocol/packet.h"
#include "protocol/receive_state.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace receiver_test {
namespace {

// Every block ends with a CAN pair and an EOT pair, which the damaged packet's data
// brings into the offer: neither may end the start.
std::vector<uint8_t> SignalFile(size_t blocks) {
    std::vector<uint8_t> file = PatternFile(blocks);
    const uint8_t signals[] = {Ctl::CAN, Ctl::CAN, Ctl::SOH, 1, 0xFE, Ctl::EOT, Ctl::EOT};
    for (size_t b = 0; b < blocks; ++b) {
        std::copy(std::begin(signals), std::end(signals), file.begin() + (b + 1) * kBlock - sizeof(signals));
    }
    return file;
}

size_t CountSent(platform::ScriptedLine& line, uint8_t byte) {
    return static_cast<size_t>(std::count(line.sent.begin(), line.sent.end(), byte));
}

// How the sender comes back to a first packet the receiver did not take: not at all
// (the packets behind it are in flight), at the repeated 'W' (kestrel's sender), or
// after its 24-second ack timeout, ignoring the 'W' (the plain windowed sender).
enum class Resend { None, OnRepeatedW, AfterAckTimeout };

struct DamagedStartCase {
    const char* what;
    friend void PrintTo(const DamagedStartCase& c, std::ostream* os) { *os << c.what; }
    size_t blocks;
    std::function<void(std::vector<uint8_t>&)> damage;  // the first send of block 1
    Resend resend;
    size_t offers;           // 'W' sent in all
    uint64_t repliedFromMs;  // the first reply, from the first 'W'
    uint64_t repliedByMs;
};

class DamagedStart : public ReceiverBench, public ::testing::WithParamInterface<DamagedStartCase> {};

TEST_P(DamagedStart, SettlesWindowedAndCompletes) {
    const DamagedStartCase& c = GetParam();
    const auto file = SignalFile(c.blocks);
    ScriptedSender peer(bench, PeerMode::Windowed, file);
    auto& line = bench.Com(1);
    const auto first = MakePacket(PeerMode::Windowed, 1, peer.Block(1));
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) c.damage(bytes);
    };
    auto chained = line.onTransmit;
    int offers = 0;
    line.onTransmit = [&](uint8_t b) {
        chained(b);
        if (b != Ctl::StartWindowed || !peer.replies.empty()) return;
        ++offers;
        if (offers == 1 && c.resend == Resend::AfterAckTimeout) {
            line.FeedAt(bench.NowMs() + 24000, first);  // the ack timeout, then block 1
        } else if (offers > 1 && c.resend == Resend::OnRepeatedW) {
            peer.Inject(first);
        }
    };
    FieldLog mode(*this, line, RecvFields::Mode, 14);
    EXPECT_EQ(Receive(), -1);

    EXPECT_TRUE(Receiving.ReceiveDone) << c.what;
    EXPECT_FALSE(Transfer.TransferFailed) << c.what;
    EXPECT_EQ(FileBytes(), file) << c.what;
    EXPECT_TRUE(peer.done) << c.what;
    EXPECT_TRUE(mode.Saw("Kestrel.")) << c.what;
    EXPECT_FALSE(mode.Saw("Trying CRC")) << c.what;
    EXPECT_EQ(CountSent(line, Ctl::StartWindowed), c.offers) << c.what;
    EXPECT_EQ(CountSent(line, Ctl::StartCrc), 0u) << c.what;
    ASSERT_FALSE(peer.replies.empty());
    const uint64_t replied = peer.replies.front().atMs - line.sentAtMs.front();
    EXPECT_GE(replied, c.repliedFromMs) << c.what;
    EXPECT_LE(replied, c.repliedByMs) << c.what;
    line.onTransmit = nullptr;
}

void FlipSyn(std::vector<uint8_t>& bytes) { bytes[0] ^= 0x04; }

INSTANTIATE_TEST_SUITE_P(
    ReceiverStart, DamagedStart,
    ::testing::Values(
        // The next packet's SYN settles the mode; the NAK that answers it brings block 1.
        DamagedStartCase{"SYN flipped, four in flight", 8, FlipSyn, Resend::None, 1, 0, 1000},
        DamagedStartCase{"noise ahead of the first packet", 8,
                         [](auto& bytes) {
                             bytes.insert(bytes.begin(), {0x55, 0x01, 0xAA});
                         },
                         Resend::None, 1, 0, 1000},
        DamagedStartCase{"first packet lost", 8, [](auto& bytes) { bytes.clear(); }, Resend::None, 1, 0,
                         1000},
        // A one-block file: the line falls quiet after the damaged packet, and the next
        // offer is made then.
        DamagedStartCase{"SYN flipped, one block, resent on the next W", 1, FlipSyn, Resend::OnRepeatedW, 2,
                         1000, 2500},
        DamagedStartCase{"SYN flipped, one block, resent after the ack timeout", 1, FlipSyn,
                         Resend::AfterAckTimeout, 3, 24000, 25000}));

// A cancel among the stray bytes still ends the start as a CAN answering 'W' does; a
// CAN pair inside packet data (above) does not.
struct StrayCancelCase {
    const char* what;
    friend void PrintTo(const StrayCancelCase& c, std::ostream* os) { *os << c.what; }
    std::vector<uint8_t> cancel;
};

class StrayCancel : public ReceiverBench, public ::testing::WithParamInterface<StrayCancelCase> {};

TEST_P(StrayCancel, EndsTheStartWithCancelReceived) {
    const StrayCancelCase& c = GetParam();
    std::vector<uint8_t> stream = MakePacket(PeerMode::Windowed, 1, PatternFile(1));
    stream[0] ^= 0x04;
    stream.resize(60);
    Append(stream, c.cancel);
    ScriptedStream peer(bench, Ctl::StartWindowed, stream);
    bareScreen = true;
    EXPECT_EQ(Receive(), -1);

    EXPECT_TRUE(Transfer.TransferFailed) << c.what;
    EXPECT_FALSE(FileExists()) << c.what;
    EXPECT_EQ(FieldTrimmed(RecvFields::LastError), "Cancel received.") << c.what;
    EXPECT_TRUE(peer.received.empty()) << c.what;  // no further offer, no reply
}

INSTANTIATE_TEST_SUITE_P(ReceiverStart, StrayCancel,
                         ::testing::Values(StrayCancelCase{"a pair, then quiet", {Ctl::CAN, Ctl::CAN}},
                                           StrayCancelCase{"a burst of six",
                                                           std::vector<uint8_t>(6, Ctl::CAN)}));

}  // namespace
}  // namespace receiver_test
