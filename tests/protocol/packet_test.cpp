// The CRC-16, and ReadDecoded undoing windowed stuffing on the bench's COM1.
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/bench.h"
#include "protocol/transfer_state.h"
#include "tests/protocol/scripted_sender.h"
#include "tests/protocol/testing_receive.h"

namespace {

using receiver_test::CrcOf;

// Entry i is what eight shifts make of i placed in the CRC's high byte: 1 gives the polynomial
// 0x1021 itself, 2 gives 0x2042, and 3 is the XOR of those two, 0x3063.
TEST(Crc, TableEntriesFollowThePolynomial) {
    const uint16_t first[] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(CrcTable[i], first[i]) << "entry " << i;
    EXPECT_EQ(CrcTable[255], 0x1EF0);
}

// 0x31C3 belongs to a CRC that starts at 0; the same polynomial started at 0xFFFF would give
// 0x29B1.
TEST(Crc, NineDigitsGiveTheCheckValue) {
    const std::string digits = "123456789";
    EXPECT_EQ(CrcOf(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x31C3);
}

// The receiver runs the CRC over the data and both CRC bytes and wants 0.
TEST(Crc, BlockFollowedByItsCrcGivesZero) {
    // The fixed seed gives the same blocks on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> blocks = {std::vector<uint8_t>(128, 0x00),
                                                std::vector<uint8_t>(128, 0xFF)};
    for (int n = 0; n < 8; ++n) {
        std::vector<uint8_t> b(128);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        blocks.push_back(b);
    }
    for (const auto& block : blocks) {
        uint16_t crc = CrcOf(block.data(), block.size());
        uint16_t check = crc;
        // The high byte has to go in first: with a CRC of 0x31C3, 0x31 leaves 0xC300 and 0xC3 then
        // leaves 0.
        check = CrcUpdate(check, static_cast<uint8_t>(crc >> 8));
        check = CrcUpdate(check, static_cast<uint8_t>(crc & 0xFF));
        EXPECT_EQ(check, 0) << "block starting " << int(block[0]);
        // One changed byte is always caught.
        std::vector<uint8_t> damaged = block;
        damaged[64] ^= 0x08;
        EXPECT_NE(CrcOf(damaged.data(), damaged.size()), crc);
    }
}

struct DecodeCase {
    const char* what;
    bool windowed;
    std::vector<uint8_t> line;
    // Sixteen bits hold LineSyn and LineNone as well as bytes such as 0x91; the length also sets
    // how many reads are made.
    std::vector<int16_t> results;  // successive ReadDecoded(1) results
};

class ReadDecodedCase : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ReadDecodedCase, GivesTheDecodedValues) {
    const DecodeCase& c = GetParam();
    platform::Bench bench;
    std::vector<int16_t> got;
    bench.Run([&] {
        receiver_test::TakeCom1();
        // ReadDecoded takes no mode argument, so the shared Transfer must be set before the first
        // read.
        Transfer.WindowedMode = c.windowed;
        bench.Com(1).Feed(c.line);
        for (size_t i = 0; i < c.results.size(); ++i) got.push_back(ReadDecoded(1));
    });
    EXPECT_EQ(got, c.results) << c.what;
}

// In windowed mode the byte after a DLE (0x10) is XORed with 0x40, so 0x10 0x56 gives 0x16 as
// data, while a bare SYN gives LineSyn. In 0x10 0x10 0x10 0x50 the second byte is the first pair's
// value, 0x50, and the third opens a new pair that gives 0x10.
INSTANTIATE_TEST_SUITE_P(
    Coding, ReadDecodedCase,
    ::testing::Values(
        DecodeCase{"SYN inside a packet", true, {Ctl::SYN, 0x41}, {LineSyn, 0x41}},
        DecodeCase{"DLE then a timeout", true, {Ctl::DLE}, {LineNone}},
        DecodeCase{"DLE SYN", true, {Ctl::DLE, Ctl::SYN}, {0x56}},
        DecodeCase{"DLE 0x41", true, {Ctl::DLE, 0x41}, {0x01}},
        DecodeCase{"stuffed values",
                   true,
                   {0x10, 0x50, 0x10, 0x51, 0x10, 0x53, 0x10, 0x56},
                   {0x10, 0x11, 0x13, 0x16}},
        DecodeCase{"DLE DLE is not an escape of an escape", true, {0x10, 0x10, 0x10, 0x50}, {0x50, 0x10}},
        DecodeCase{"unstuffed values pass",
                   true,
                   {0x56, Ctl::SOH, Ctl::EOT, Ctl::CAN, 0x91},
                   {0x56, 0x01, 0x04, 0x18, 0x91}},
        DecodeCase{"plain modes take DLE and SYN as bytes",
                   false,
                   {Ctl::DLE, Ctl::SYN, Ctl::DLE},
                   {0x10, 0x16, 0x10}},
        DecodeCase{"quiet line", false, {}, {LineNone}}));

}  // namespace
