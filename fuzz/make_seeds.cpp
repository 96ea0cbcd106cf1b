// Writes the seed corpus for the fuzz targets: real exchanges as a sender puts them on
// the line, in the input format of each target.
//
//   fuzz_make_seeds DIR   writes DIR/receiver/*, DIR/poll_acks/* and DIR/transfer/*
//
// Receiver seeds: whole files in windowed, CRC and checksum mode; a go-back after a
// damaged packet; a file of 66 blocks (one full buffer write and a final one); the
// quiet end after the first EOT; a cancel; a nearly full disk; Ctrl-X; 1K packets mixed
// with 128-byte ones; a YMODEM batch of one file. Reply tracking
// seeds: windowed replies in order, a NAK go-back, XOFF/XON between a reply and its
// sequence byte, plain ACK/NAK runs and a CAN pair. Transfer seeds: clean files in the
// three modes, and files with control bytes in their data under a few faults each.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "receive_input.h"
#include "scripted_sender.h"

namespace {

using fuzz_input::Encode;
using fuzz_input::Segment;
using receiver_test::MakePacket;
using receiver_test::PacketFaults;
using receiver_test::PatternFile;
using receiver_test::PeerMode;
namespace Flag = fuzz_input::Flag;
namespace Trigger = fuzz_input::Trigger;

std::vector<uint8_t> BlockOf(const std::vector<uint8_t>& file, int block) {
    return std::vector<uint8_t>(file.begin() + (block - 1) * 128, file.begin() + block * 128);
}

// Blocks first..last of file as the line carries them.
std::vector<uint8_t> Packets(PeerMode mode, const std::vector<uint8_t>& file, int first, int last,
                             int damaged = 0) {
    std::vector<uint8_t> out;
    for (int b = first; b <= last; ++b) {
        PacketFaults faults;
        faults.badCheck = b == damaged;
        receiver_test::Append(out,
                              MakePacket(mode, static_cast<uint8_t>(b & 0xFF), BlockOf(file, b), faults));
    }
    return out;
}

const std::vector<uint8_t> kEotPair = {Ctl::EOT, Ctl::EOT};

void Write(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ReceiverSeeds(const std::filesystem::path& dir) {
    const auto file = PatternFile(66);
    // Data full of the values windowed mode stuffs, and of EOT, CAN and SOH.
    std::vector<uint8_t> awkward(3 * 128);
    const uint8_t values[] = {0x10, 0x11, 0x13, 0x16, 0x04, 0x18, 0x01, 0x15, 0x06};
    for (size_t i = 0; i < awkward.size(); ++i) awkward[i] = values[i % sizeof values];

    auto whole = [&](PeerMode mode, const std::vector<uint8_t>& f, int blocks) {
        auto s = Packets(mode, f, 1, blocks);
        receiver_test::Append(s, kEotPair);
        return s;
    };
    Write(dir, "windowed_3", Encode(Trigger::Windowed, {}, {{0, whole(PeerMode::Windowed, file, 3)}}));
    Write(dir, "windowed_stuffed",
          Encode(Trigger::Windowed, {}, {{0, whole(PeerMode::Windowed, awkward, 3)}}));
    Write(dir, "crc_3", Encode(Trigger::Crc, {}, {{0, whole(PeerMode::Crc, file, 3)}}));
    Write(dir, "crc_awkward", Encode(Trigger::Crc, {}, {{0, whole(PeerMode::Crc, awkward, 3)}}));
    Write(dir, "checksum_3", Encode(Trigger::Checksum, {}, {{0, whole(PeerMode::Checksum, file, 3)}}));
    Write(dir, "crc_66", Encode(Trigger::Crc, {}, {{0, whole(PeerMode::Crc, file, 66)}}));

    // Windowed go-back: block 2 damaged, 3 and 4 already in flight, then 2 to 4 again
    // once the NAK has reached the sender.
    {
        auto s = Packets(PeerMode::Windowed, file, 1, 4, 2);
        auto again = Packets(PeerMode::Windowed, file, 2, 4);
        receiver_test::Append(again, kEotPair);
        Write(dir, "windowed_goback", Encode(Trigger::Windowed | Flag::Segmented, {}, {{0, s}, {20, again}}));
    }
    // The first EOT, then quiet: fifteen seconds count as the second.
    {
        auto s = Packets(PeerMode::Crc, file, 1, 2);
        s.push_back(Ctl::EOT);
        Write(dir, "crc_quiet_end", Encode(Trigger::Crc | Flag::Segmented, {}, {{0, s}, {200, {}}}));
    }
    // A sender that gives up: CAN CAN after a block.
    {
        auto s = Packets(PeerMode::Windowed, file, 1, 1);
        s.push_back(Ctl::CAN);
        s.push_back(Ctl::CAN);
        Write(dir, "windowed_cancel", Encode(Trigger::Windowed, {}, {{0, s}}));
    }
    // A disk with room for one block: the final write comes up short.
    Write(dir, "crc_disk_full",
          Encode(Trigger::Crc | Flag::DiskLimit, {2}, {{0, whole(PeerMode::Crc, file, 3)}}));
    // Ctrl-X half a second in, while a slow sender is on its second block.
    Write(dir, "windowed_ctrl_x",
          Encode(Trigger::Windowed | Flag::Segmented | Flag::CtrlX, {2},
                 {{0, Packets(PeerMode::Windowed, file, 1, 1)}, {140, whole(PeerMode::Windowed, file, 2)}}));
    // A sender that hangs up after its last byte, before the EOT exchange ends.
    {
        auto s = Packets(PeerMode::Windowed, file, 1, 2);
        s.push_back(Ctl::EOT);
        Write(dir, "windowed_hang_up", Encode(Trigger::Windowed | Flag::HangUp, {}, {{0, s}}));
    }
    // A sender that hangs up as soon as its second EOT is acknowledged: the blocks
    // still in the buffer must reach the disk all the same.
    Write(dir, "windowed_ack_then_hang_up",
          Encode(Trigger::Windowed | Flag::HangUp, {}, {{0, whole(PeerMode::Windowed, file, 2)}}));
    // 1K packets mixed with 128-byte ones.
    {
        const auto big = PatternFile(18);
        std::vector<uint8_t> s;
        receiver_test::Append(s, MakePacket(PeerMode::Crc, 1, {big.begin(), big.begin() + 1024}));
        receiver_test::Append(s, MakePacket(PeerMode::Crc, 2, BlockOf(big, 9)));
        receiver_test::Append(s, MakePacket(PeerMode::Crc, 3, {big.begin() + 1152, big.begin() + 2176}));
        receiver_test::Append(s, MakePacket(PeerMode::Crc, 4, BlockOf(big, 18)));
        receiver_test::Append(s, kEotPair);
        Write(dir, "crc_1k_mixed", Encode(Trigger::Crc, {}, {{0, s}}));
    }
    // A YMODEM batch of one file: its header, the file, the EOT pair, and once the
    // receiver asks again, the empty block 0 that ends the batch.
    {
        std::vector<uint8_t> header(128, 0);
        const char text[] =
            "data.bin\0"
            "300 14371573643";
        std::copy(text, text + sizeof text - 1, header.begin());
        auto s = MakePacket(PeerMode::Crc, 0, header);
        receiver_test::Append(s, Packets(PeerMode::Crc, file, 1, 3));
        receiver_test::Append(s, kEotPair);
        Write(dir, "ymodem_batch",
              Encode(Trigger::Crc | Flag::Segmented, {},
                     {{0, s}, {100, MakePacket(PeerMode::Crc, 0, std::vector<uint8_t>(128, 0))}}));
    }
}

void PollAckSeeds(const std::filesystem::path& dir) {
    using B = std::vector<uint8_t>;
    // Header: flags, LastAcked (3 bytes), outstanding, errors, blocks left.
    auto header = [](uint8_t flags, int32_t acked, uint8_t outstanding, uint8_t errors, uint8_t left) {
        return B{flags,
                 static_cast<uint8_t>(acked >> 16),
                 static_cast<uint8_t>(acked >> 8),
                 static_cast<uint8_t>(acked),
                 outstanding,
                 errors,
                 left};
    };
    auto round = [](uint8_t sends, uint8_t wait, const B& replies) {
        B r{static_cast<uint8_t>(replies.size() | sends << 4 | wait << 6)};
        r.insert(r.end(), replies.begin(), replies.end());
        return r;
    };
    auto join = [](std::initializer_list<B> parts) {
        B out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Write(dir, "windowed_in_order",
          join({header(0x01, 8, 4, 0, 20), round(0, 2, {Ctl::ACK, 1, Ctl::ACK, 2}),
                round(2, 2, {Ctl::ACK, 3}), round(3, 1, {Ctl::ACK, 0, Ctl::ACK, 1, Ctl::ACK, 2})}));
    Write(dir, "windowed_goback",
          join({header(0x01, 8, 4, 3, 20), round(0, 2, {Ctl::NAK, 2}),
                round(3, 2, {Ctl::ACK, 2, Ctl::NAK, 0}), round(1, 0, {Ctl::NAK, 3})}));
    Write(dir, "windowed_flow",
          join({header(0x01, 255, 3, 0, 9), round(0, 2, {Ctl::ACK, Ctl::XOFF, 0, Ctl::XON}),
                round(1, 3, {Ctl::CAN, 2}), round(0, 0, {Ctl::ACK})}));
    Write(dir, "windowed_ctrl_x",
          join({header(0x01 | 0x10 | 0x08, 100, 2, 0, 5), round(0, 2, {Ctl::ACK, 1})}));
    Write(
        dir, "plain_runs",
        join({header(0x00, 0, 1, 0, 5), round(0, 2, {Ctl::ACK}), round(1, 2, {Ctl::NAK, Ctl::NAK, Ctl::NAK}),
              round(1, 2, {Ctl::ACK, Ctl::ACK}), round(1, 1, {Ctl::CAN, Ctl::ACK, Ctl::CAN})}));
    Write(dir, "plain_hang_up", join({header(0x20 | 0x04, 40, 1, 9, 2), round(0, 2, {Ctl::NAK})}));
}

// Header: mode, blocks, faults; each fault: block, attempt, kind (0 flip, 1 drop, 2 cut,
// 3 insert), position or bit; then the file's pattern.
void TransferSeeds(const std::filesystem::path& dir) {
    using B = std::vector<uint8_t>;
    const B awkward = {0x04, 0x18, 0x01, 0x16, 0x10, 0x11, 0x13, 0x06, 0x15, 0x04, 0x04, 0x18, 0x18};
    auto seed = [&](uint8_t mode, uint8_t blocks, std::vector<B> faults, const B& pattern) {
        B out{mode, static_cast<uint8_t>(blocks - 1), static_cast<uint8_t>(faults.size())};
        for (const auto& f : faults) out.insert(out.end(), f.begin(), f.end());
        out.insert(out.end(), pattern.begin(), pattern.end());
        return out;
    };
    Write(dir, "windowed_clean", seed(0, 3, {}, {}));
    Write(dir, "crc_clean", seed(1, 3, {}, {}));
    Write(dir, "checksum_clean", seed(2, 3, {}, {}));
    Write(dir, "windowed_66_faults",
          seed(0, 66, {{2, 0, 0, 77}, {5, 0, 2, 40}, {9, 0, 3, 60}, {9, 1, 1, 0}, {64, 0, 3, 70}}, awkward));
    Write(dir, "crc_faults",
          seed(1, 5, {{1, 0, 2, 70}, {2, 0, 3, 100}, {3, 0, 0, 9}, {4, 0, 1, 0}}, awkward));
    Write(dir, "checksum_faults", seed(2, 4, {{1, 0, 3, 50}, {2, 0, 2, 3}, {3, 0, 0, 200}}, awkward));
    Write(dir, "windowed_slow_cut", seed(0x80, 6, {{3, 0, 2, 90}, {4, 0, 3, 19}}, awkward));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
        return 1;
    }
    const std::filesystem::path root = argv[1];
    std::filesystem::create_directories(root / "receiver");
    std::filesystem::create_directories(root / "poll_acks");
    std::filesystem::create_directories(root / "transfer");
    ReceiverSeeds(root / "receiver");
    PollAckSeeds(root / "poll_acks");
    TransferSeeds(root / "transfer");
    return 0;
}
