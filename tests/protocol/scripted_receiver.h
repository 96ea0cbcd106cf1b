// A scripted receiver for the sender's bench tests: the far end of COM1 as a test plays
// it. It sees every byte the sender transmits (ScriptedLine::onTransmit), takes packets
// apart (undoing windowed stuffing), checks them, keeps the accepted blocks in order
// and answers through FeedAt in virtual time. Tests steer it with a few knobs: which
// reply a packet gets, and how the EOT exchange goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>  // getpid: temp directories of parallel test runs never meet

#include "display/status.h"
#include "display/windows.h"
#include "platform/bench.h"
#include "protocol/packet.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"
#include "tests/protocol/peer_mode.h"
#include "tests/protocol/testing_com1.h"

namespace sender_test {

// One packet as it came off the line, after unstuffing.
struct SeenPacket {
    uint8_t marker = Ctl::SOH;
    uint8_t number = 0;
    uint8_t complement = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> check;  // two CRC bytes, or the checksum
    bool good = false;           // complement and check right
    bool stuffedCleanly = true;  // no raw DLE/XON/XOFF/SYN inside the packet
};

using testing_peers::PeerMode;

// What the receiver does with a packet: keep it or not, and what it sends back.
struct Action {
    bool accept = false;
    std::vector<uint8_t> reply;
};

class ScriptedReceiver {
public:
    ScriptedReceiver(platform::Bench& bench, PeerMode mode) : bench_(bench), mode_(mode) {
        bench_.Com(1).onTransmit = [this](uint8_t b) { Take(b); };
    }
    ~ScriptedReceiver() { bench_.Com(1).onTransmit = nullptr; }

    // Sees every packet (index from 0, the block the receiver wants, the packet) and
    // may decide what happens to it; std::nullopt keeps the ordinary behaviour: a good
    // packet with the wanted number is kept and acknowledged (ACK and its sequence byte
    // in windowed mode), a repeat of the last block kept is acknowledged again in the
    // plain modes, anything else is skipped without a reply, as a windowed receiver
    // does after a go-back.
    std::function<std::optional<Action>(size_t index, int32_t wanted, const SeenPacket& p)> decide;
    // Called for every byte the sender transmits, before the receiver looks at it.
    std::function<void(uint8_t)> spy;
    uint64_t replyDelayMs = 1;
    // Answers to the EOTs in order (a byte, or -1 for none) and how long after the EOT
    // they arrive; EOTs beyond the list get ACK.
    struct EotAnswer {
        int reply;
        uint64_t delayMs;
    };
    std::vector<EotAnswer> eotScript = {{Ctl::NAK, 1}};
    // A YMODEM receiver: block 0 before the file (the header) is acknowledged and
    // followed by 'C', as is the ACK of the EOT; block 0 after it is acknowledged.
    bool batch = false;
    bool ackBatchEnd = true;  // false: ends at once on the empty block 0, its ACK lost
    // How a batch receiver acknowledges the EOT, and how long after that its 'C' for the
    // next header comes.
    std::vector<uint8_t> batchEotAck = {Ctl::ACK};
    uint64_t batchAskMs = 0;
    std::vector<SeenPacket> blockZeros;  // every block 0 taken so, in order

    Action Ack(int32_t wanted) const {
        if (mode_ == PeerMode::Windowed) return {true, {Ctl::ACK, static_cast<uint8_t>(wanted & 3)}};
        return {true, {Ctl::ACK}};
    }
    Action Nak(int32_t wanted) const {
        if (mode_ == PeerMode::Windowed) return {false, {Ctl::NAK, static_cast<uint8_t>(wanted & 3)}};
        return {false, {Ctl::NAK}};
    }

    std::vector<SeenPacket> packets;  // every packet in the order it arrived
    std::vector<uint8_t> file;        // accepted blocks, in order
    int32_t accepted = 0;             // blocks accepted
    int eots = 0;                     // EOTs seen
    int cans = 0;                     // CAN bytes seen outside packets
    std::vector<uint64_t> eotAtMs;

    int32_t NextWanted() const { return accepted + 1; }

private:
    void Answer(const std::vector<uint8_t>& bytes, uint64_t delayMs) {
        if (!bytes.empty()) bench_.Com(1).FeedAt(bench_.NowMs() + delayMs, bytes);
    }

    size_t BodyLength() const {
        return Packet::NumberBytes + Packet::BytesAfterNumbers(*layout_, mode_ != PeerMode::Checksum);
    }

    void Take(uint8_t b) {
        if (spy) spy(b);
        if (!inPacket_) {
            if (mode_ == PeerMode::Windowed && b == Ctl::SYN) {
                afterSyn_ = true;
                return;
            }
            const PacketLayout* layout = Packet::LayoutOf(b, mode_ == PeerMode::Windowed);
            if (layout != nullptr && (mode_ != PeerMode::Windowed || afterSyn_)) {
                layout_ = layout;
                inPacket_ = true;
                afterSyn_ = false;
                body_.clear();
                clean_ = true;
                return;
            }
            afterSyn_ = false;
            if (b == Ctl::EOT) {
                EotAnswer answer{Ctl::ACK, 1};
                if (static_cast<size_t>(eots) < eotScript.size()) answer = eotScript[eots];
                ++eots;
                eotAtMs.push_back(bench_.NowMs());
                if (batch && answer.reply == Ctl::ACK) {
                    Answer(batchEotAck, answer.delayMs);
                    Answer({Ctl::StartCrc}, answer.delayMs + batchAskMs);
                } else if (answer.reply >= 0) {
                    Answer({static_cast<uint8_t>(answer.reply)}, answer.delayMs);
                }
            } else if (b == Ctl::CAN) {
                ++cans;
            }
            return;
        }
        if (mode_ == PeerMode::Windowed) {
            if (escape_) {
                escape_ = false;
                b ^= StuffXor;
            } else if (b == Ctl::DLE) {
                escape_ = true;
                return;
            } else if (NeedsStuffing(b)) {
                clean_ = false;
            }
        }
        body_.push_back(b);
        if (body_.size() == BodyLength()) Finish();
    }

    void Finish() {
        inPacket_ = false;
        SeenPacket p;
        p.number = body_[0];
        p.complement = body_[1];
        const auto dataEnd = body_.begin() + Packet::NumberBytes + layout_->DataBytes;
        p.marker = layout_->Marker;
        p.data.assign(body_.begin() + Packet::NumberBytes, dataEnd);
        p.check.assign(dataEnd, body_.end());
        p.stuffedCleanly = clean_;
        bool checkOk = false;
        if (mode_ == PeerMode::Checksum) {
            unsigned sum = 0;
            for (uint8_t d : p.data) sum += d;
            checkOk = p.check[0] == (sum & 0xFF);
        } else {
            uint16_t crc = 0;
            for (uint8_t d : p.data) crc = CrcUpdate(crc, d);
            checkOk = p.check[0] == (crc >> 8) && p.check[1] == (crc & 0xFF);
        }
        p.good = checkOk && (p.complement ^ 0xFF) == p.number;
        size_t index = packets.size();
        packets.push_back(p);
        if (batch && p.good && p.number == 0 && (accepted == 0 || eots > 0)) {
            blockZeros.push_back(p);
            if (eots > 0 && !ackBatchEnd) return;
            std::vector<uint8_t> reply = {Ctl::ACK};
            if (eots == 0) reply.push_back(Ctl::StartCrc);
            Answer(reply, replyDelayMs);
            return;
        }

        int32_t wanted = NextWanted();
        Action action;
        if (p.good && p.number == static_cast<uint8_t>(wanted & 0xFF)) {
            action = Ack(wanted);
        } else if (p.good && mode_ != PeerMode::Windowed &&
                   p.number == static_cast<uint8_t>((wanted - 1) & 0xFF)) {
            action.reply = {Ctl::ACK};
        }
        if (decide) {
            if (std::optional<Action> chosen = decide(index, wanted, p)) action = *chosen;
        }
        if (action.accept) {
            file.insert(file.end(), p.data.begin(), p.data.end());
            ++accepted;
        }
        Answer(action.reply, replyDelayMs);
    }

    platform::Bench& bench_;
    PeerMode mode_;
    bool inPacket_ = false;
    bool afterSyn_ = false;
    bool escape_ = false;
    bool clean_ = true;
    const PacketLayout* layout_ = &Packet::Layouts[0];
    std::vector<uint8_t> body_;
};

// COM1 taken over as start-up does it, the program's globals at load time.
inline void TakePort() { testing_com1::TakeCom1(); }

// The send window's interior starts at screen column 19, row 6; values stand from
// column 17 of their line.
inline std::string StatusText(const platform::Bench& bench, int line, int column = 17, int length = 24) {
    return bench.Text(18 + column, 5 + line, length);
}

// A file in a directory of its own, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        static int counter = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrel_sender_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "DATA.BIN").string();
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::string path_;
};

// File contents in which every 128-byte piece differs from every other: a mix of the
// position and a seed, so a block sent from the wrong place is caught.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u + static_cast<uint32_t>(i / 128);
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// What a receiver should hold: the file filled out to whole blocks with 0x1A.
inline std::vector<uint8_t> Padded(std::vector<uint8_t> bytes) {
    while (bytes.size() % 128 != 0) bytes.push_back(Ctl::Filler);
    return bytes;
}

}  // namespace sender_test
