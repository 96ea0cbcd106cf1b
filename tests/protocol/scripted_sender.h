// A scripted sender for the receiver's bench tests: the far end of COM1 as a test plays
// it, and the packet maker it uses.
//
// MakePacket builds a packet as it goes on the line in any of the three modes (windowed
// with SYN and stuffing; CRC; checksum), with faults applied on request: a damaged
// complement, a damaged check value, a wrong number, the line bytes cut short.
//
// ScriptedSender answers the receiver's start signals (only those it is told to), then
// sends the file's blocks with the byte pacing of a real line: in windowed mode with up
// to four packets in flight, going back to the block a NAK names; in the other modes one
// packet per reply, of 128 bytes or of packetData (1024: 1K packets). After the last
// acknowledgement it sends EOT until it is answered with ACK. Given a header, it is a
// YMODEM sender: block 0 with the header first, the file on the 'C' that follows its
// ACK, and after the EOT exchange, on the next 'C', block 0 with batchEnd. A test may
// rewrite any packet before it goes out (corrupt, drop, truncate, replace) and inject
// bytes of its own at any time, lose any of the receiver's replies, and read when each
// packet left.
//
// The sender helper's tests may reuse this fixture; it changes no program state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/bench.h"
#include "protocol/packet.h"
#include "tests/protocol/peer_mode.h"

namespace receiver_test {

using testing_peers::PeerMode;

inline constexpr size_t kBlock = 128;

struct PacketFaults {
    bool badComplement = false;       // complement not the inverse of the number
    bool badCheck = false;            // check value off by one
    size_t keepLineBytes = SIZE_MAX;  // cut the packet after this many line bytes
    int checkByte = -1;               // 0..255: the last check byte sent, whatever the data
    size_t insertNoise = 0;           // bytes of line noise added after the block-number pair
};

inline uint16_t CrcOf(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = CrcUpdate(crc, data[i]);
    return crc;
}

inline uint8_t ChecksumOf(const uint8_t* data, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

// One packet as the line carries it. The data's length chooses the layout (128 bytes
// an SOH packet).
inline std::vector<uint8_t> MakePacket(PeerMode mode, uint8_t number, const std::vector<uint8_t>& data,
                                       const PacketFaults& faults = {}) {
    const PacketLayout* layout = Packet::LayoutFor(static_cast<uint16_t>(data.size()));
    std::vector<uint8_t> plain;
    plain.push_back(layout != nullptr ? layout->Marker : Ctl::SOH);
    plain.push_back(number);
    plain.push_back(static_cast<uint8_t>((number ^ 0xFF) ^ (faults.badComplement ? 0x01 : 0)));
    plain.insert(plain.end(), data.begin(), data.end());
    if (mode == PeerMode::Checksum) {
        plain.push_back(
            static_cast<uint8_t>(ChecksumOf(data.data(), data.size()) + (faults.badCheck ? 1 : 0)));
    } else {
        const uint16_t crc =
            static_cast<uint16_t>(CrcOf(data.data(), data.size()) ^ (faults.badCheck ? 1 : 0));
        plain.push_back(static_cast<uint8_t>(crc >> 8));
        plain.push_back(static_cast<uint8_t>(crc & 0xFF));
    }
    if (faults.checkByte >= 0) plain.back() = static_cast<uint8_t>(faults.checkByte);
    std::vector<uint8_t> line;
    if (mode == PeerMode::Windowed) {
        line.push_back(Ctl::SYN);
        for (uint8_t b : plain) {
            if (NeedsStuffing(b)) {
                line.push_back(Ctl::DLE);
                line.push_back(static_cast<uint8_t>(b ^ StuffXor));
            } else {
                line.push_back(b);
            }
        }
    } else {
        line = plain;
    }
    const size_t header = mode == PeerMode::Windowed ? 4 : 3;  // (SYN) SOH number complement
    line.insert(line.begin() + static_cast<std::ptrdiff_t>(header), faults.insertNoise, 0x55);
    if (line.size() > faults.keepLineBytes) line.resize(faults.keepLineBytes);
    return line;
}

// A file of whole blocks with a recognisable pattern in every block.
inline std::vector<uint8_t> PatternFile(size_t blocks, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(blocks * kBlock);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 7) * 7 + seed);
    }
    return bytes;
}

class ScriptedSender {
public:
    // What a test may do to a packet before it goes out: rewrite the line bytes (empty
    // drops it). block counts from 1; attempt counts the sends of that block from 0.
    using Mangle = std::function<void(int32_t block, int attempt, std::vector<uint8_t>& line)>;

    ScriptedSender(platform::Bench& bench, PeerMode mode, std::vector<uint8_t> file)
        : bench_(bench), mode_(mode), file_(std::move(file)) {
        answersW = mode == PeerMode::Windowed;
        answersC = mode == PeerMode::Crc;
        answersNak = mode == PeerMode::Checksum;
        bench_.Com(1).onTransmit = [this](uint8_t b) { Take(b); };
    }
    ~ScriptedSender() { bench_.Com(1).onTransmit = nullptr; }
    ScriptedSender(const ScriptedSender&) = delete;
    ScriptedSender& operator=(const ScriptedSender&) = delete;

    // Which start signals start the send.
    bool answersW = false;
    bool answersC = false;
    bool answersNak = false;
    Mangle mangle;
    // The same for each EOT (n counts them from 0).
    std::function<void(int n, std::vector<uint8_t>& line)> mangleEot;
    // Extra time before a packet goes out (a slow disk), in ms.
    std::function<uint64_t(int32_t block, int attempt)> pauseBefore;
    // A reply of the receiver that never reaches this sender when it returns true (n
    // counts the replies from 0): a reply damaged or lost on the way.
    std::function<bool(int n, uint8_t code)> loseReply;
    // Line pacing: one byte per byteMs, replies after replyDelayMs.
    uint64_t byteMs = 1;
    uint64_t replyDelayMs = 2;
    int window = 4;              // windowed mode: packets unacknowledged at most
    int eotLimit = 1000;         // EOTs the sender sends at most; 0 stops after the last block
    size_t packetData = kBlock;  // plain modes: the data of each packet (the file's size
                                 // a multiple of it)
    // YMODEM: the data of the first block 0 (128 or 1024 bytes), and of the last one.
    std::optional<std::vector<uint8_t>> header;
    std::vector<uint8_t> batchEnd = std::vector<uint8_t>(kBlock, 0);
    bool batchEndAcked = false;

    // What the receiver sent back, as seen here.
    struct ReplySeen {
        uint8_t code = 0;
        int16_t seq = -1;  // windowed mode: the sequence byte
        uint64_t atMs = 0;
    };
    std::vector<ReplySeen> replies;  // ACK and NAK outside the start-up
    // When each packet's (block 0 for an EOT) last byte leaves, as the line carries it.
    struct Sent {
        int32_t block = 0;
        int attempt = 0;
        uint64_t endMs = 0;
    };
    std::vector<Sent> sent;
    std::vector<uint8_t> startSignals;
    int eotsSent = 0;
    bool done = false;  // the EOT was acknowledged
    int cansSeen = 0;

    // Blocks here are the packets the file is sent in.
    int32_t TotalBlocks() const { return static_cast<int32_t>(file_.size() / Data()); }
    std::vector<uint8_t> Block(int32_t block) const {
        return std::vector<uint8_t>(file_.begin() + (block - 1) * Data(), file_.begin() + block * Data());
    }

    // Bytes of the test's own, after everything already scheduled.
    void Inject(const std::vector<uint8_t>& bytes) { Schedule(bytes); }

private:
    size_t Data() const { return mode_ == PeerMode::Windowed ? kBlock : packetData; }

    void Schedule(const std::vector<uint8_t>& bytes) {
        auto& line = bench_.Com(1);
        uint64_t at = std::max(lineFreeMs_, bench_.NowMs() + replyDelayMs);
        for (uint8_t b : bytes) {
            line.FeedAt(at, {b});
            at += byteMs;
        }
        lineFreeMs_ = at;
    }

    void SendBlock(int32_t block) {
        const int attempt = attempts_[block]++;
        if (pauseBefore) {
            lineFreeMs_ = std::max(lineFreeMs_, bench_.NowMs() + replyDelayMs) + pauseBefore(block, attempt);
        }
        std::vector<uint8_t> line = MakePacket(mode_, static_cast<uint8_t>(block & 0xFF), Block(block));
        if (mangle) mangle(block, attempt, line);
        if (!line.empty()) Schedule(line);
        sent.push_back({block, attempt, lineFreeMs_});
    }

    void SendEot() {
        if (eotsSent >= eotLimit) return;
        std::vector<uint8_t> line = {Ctl::EOT};
        if (mangleEot) mangleEot(eotsSent, line);
        ++eotsSent;
        if (!line.empty()) Schedule(line);
        sent.push_back({0, eotsSent - 1, lineFreeMs_});
    }

    // Windowed: send while fewer than `window` packets are unacknowledged.
    void Pump() {
        while (nextToSend_ <= TotalBlocks() && nextToSend_ - lastAcked_ <= window) {
            SendBlock(nextToSend_++);
        }
        if (lastAcked_ == TotalBlocks() && !eotPending_) {
            eotPending_ = true;
            SendEot();
        }
    }

    // The block among the four after lastAcked_ whose low two bits are seq.
    int32_t BlockFromSeq(uint8_t seq) const {
        for (int32_t b = lastAcked_; b <= lastAcked_ + 4; ++b) {
            if ((b & 3) == seq && b >= lastAcked_ + 1) return b;
        }
        return lastAcked_ + 1;
    }

    // The YMODEM phases around the file: the header until it is acknowledged, the 'C'
    // that asks for the file, and after the EOT the 'C' and the batch's end. True when
    // the byte belonged to them.
    bool TakeBatch(uint8_t b) {
        switch (batch_) {
            case Batch::HeaderSent:
                if (b == Ctl::ACK) {
                    batch_ = Batch::WaitFileStart;
                } else if (b == Ctl::NAK || b == Ctl::StartCrc) {
                    Schedule(MakePacket(mode_, 0, *header));
                }
                return true;
            case Batch::WaitFileStart:
                if (b != Ctl::StartCrc) return true;
                batch_ = Batch::File;
                if (TotalBlocks() == 0) {
                    eotPending_ = true;
                    SendEot();
                } else {
                    SendBlock(nextToSend_++);
                }
                return true;
            case Batch::WaitEnd:
                if (b != Ctl::StartCrc && b != Ctl::NAK) return true;
                batch_ = Batch::EndSent;
                Schedule(MakePacket(mode_, 0, batchEnd));
                return true;
            case Batch::EndSent:
                if (b == Ctl::ACK) {
                    batchEndAcked = true;
                    batch_ = Batch::Over;
                } else if (b == Ctl::NAK || b == Ctl::StartCrc) {
                    Schedule(MakePacket(mode_, 0, batchEnd));
                }
                return true;
            default:
                return false;
        }
    }

    void Take(uint8_t b) {
        if (b == Ctl::CAN) ++cansSeen;
        if (started_ && TakeBatch(b)) return;
        if (!started_) {
            startSignals.push_back(b);
            const bool go = (b == Ctl::StartWindowed && answersW) || (b == Ctl::StartCrc && answersC) ||
                            (b == Ctl::NAK && answersNak);
            if (!go) return;
            started_ = true;
            if (header) {
                batch_ = Batch::HeaderSent;
                Schedule(MakePacket(mode_, 0, *header));
            } else if (TotalBlocks() == 0) {
                eotPending_ = true;
                SendEot();
            } else if (mode_ == PeerMode::Windowed) {
                Pump();
            } else {
                SendBlock(nextToSend_++);
            }
            return;
        }
        if (mode_ == PeerMode::Windowed && awaitingSeq_ >= 0) {
            const uint8_t code = static_cast<uint8_t>(awaitingSeq_);
            awaitingSeq_ = -1;
            replies.push_back({code, b, bench_.NowMs()});
            if (Lost(code)) return;
            if (eotPending_) {
                OnEotReply(code);
                return;
            }
            const int32_t named = BlockFromSeq(static_cast<uint8_t>(b & 3));
            if (code == Ctl::ACK) {
                lastAcked_ = std::max(lastAcked_, named);
            } else {
                lastAcked_ = std::max(lastAcked_, named - 1);
                nextToSend_ = named;
            }
            Pump();
            return;
        }
        if (b != Ctl::ACK && b != Ctl::NAK) return;
        if (eotPending_) {
            // The reply to EOT carries no sequence byte.
            replies.push_back({b, -1, bench_.NowMs()});
            if (Lost(b)) return;
            OnEotReply(b);
            return;
        }
        if (mode_ == PeerMode::Windowed) {
            awaitingSeq_ = b;
            return;
        }
        replies.push_back({b, -1, bench_.NowMs()});
        if (Lost(b)) return;
        if (b == Ctl::ACK) {
            lastAcked_ = nextToSend_ - 1;
            if (lastAcked_ == TotalBlocks()) {
                eotPending_ = true;
                SendEot();
                return;
            }
            SendBlock(nextToSend_++);
        } else {
            SendBlock(nextToSend_ - 1);
        }
    }

    bool Lost(uint8_t code) const {
        return loseReply && loseReply(static_cast<int>(replies.size()) - 1, code);
    }

    void OnEotReply(uint8_t code) {
        if (code == Ctl::ACK) {
            done = true;
            if (header) batch_ = Batch::WaitEnd;
        } else if (!done) {
            SendEot();
        }
    }

    platform::Bench& bench_;
    PeerMode mode_;
    std::vector<uint8_t> file_;
    enum class Batch { None, HeaderSent, WaitFileStart, File, WaitEnd, EndSent, Over };
    Batch batch_ = Batch::None;
    bool started_ = false;
    bool eotPending_ = false;
    int16_t awaitingSeq_ = -1;
    int32_t nextToSend_ = 1;
    int32_t lastAcked_ = 0;
    uint64_t lineFreeMs_ = 0;
    std::vector<int> attempts_ = std::vector<int>(1 << 16, 0);
};

// A fixed stream: the bytes go out, paced, once the receiver first sends the given
// start signal; the receiver's replies change nothing. For scripts that a well-behaved
// sender would never produce.
class ScriptedStream {
public:
    ScriptedStream(platform::Bench& bench, uint8_t trigger, std::vector<uint8_t> bytes)
        : bench_(bench), trigger_(trigger), bytes_(std::move(bytes)) {
        bench_.Com(1).onTransmit = [this](uint8_t b) { Take(b); };
    }
    ~ScriptedStream() { bench_.Com(1).onTransmit = nullptr; }
    ScriptedStream(const ScriptedStream&) = delete;
    ScriptedStream& operator=(const ScriptedStream&) = delete;

    uint64_t byteMs = 1;
    std::vector<uint8_t> received;  // everything the receiver sent after the trigger

private:
    void Take(uint8_t b) {
        if (fired_) {
            received.push_back(b);
            return;
        }
        if (b != trigger_) return;
        fired_ = true;
        uint64_t at = bench_.NowMs() + 2;
        for (uint8_t x : bytes_) {
            bench_.Com(1).FeedAt(at, {x});
            at += byteMs;
        }
    }

    platform::Bench& bench_;
    uint8_t trigger_;
    std::vector<uint8_t> bytes_;
    bool fired_ = false;
};

inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace receiver_test
