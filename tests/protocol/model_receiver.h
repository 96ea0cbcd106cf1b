// A windowed receiver as the protocol lays it down, played on the bench's COM1 against
// the program's sender, with a faulty line in both directions.
//
// It keeps the receiver's rules and nothing more: a packet is accepted when its number is
// the next one and its CRC is right, and answered ACK and the number AND 3; a bad header,
// body or CRC gets NAK and the sequence byte of the block it wants (the expected one, or
// the packet's own), and the next four out-of-sequence packets are passed over without a
// reply; fifteen quiet seconds while it waits for a packet bring XON NAK and the expected
// sequence byte. The first EOT is answered NAK, the second ACK, and fifteen quiet seconds
// after the first count as the second. Ten errors in a row end it as failed. The rest of
// a packet it rejects is passed over up to the next SYN, so its data is never read as EOT.
//
// Faults: mangleReply sees every reply before it goes out (what it answers and the block
// it names) and may change or drop its bytes; mangleData sees every byte the sender
// transmits before the receiver does and may change it or drop it (false). The line is
// otherwise paced: the sender's bytes arrive byteUs apart (87 for 115200 baud; 0 for
// at once), and replies go out replyDelayMs after the byte that caused them arrived.
//
// Outcome: done is the receiver's success (its EOT exchange ended), failed its failure;
// file holds the accepted blocks in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/bench.h"
#include "protocol/packet.h"

namespace model_receiver {

enum class Reply { PacketAck, PacketNak, TimeoutNak, EotNak, EotAck };

class ModelReceiver {
public:
    explicit ModelReceiver(platform::Bench& bench) : bench_(bench) {
        auto& line = bench_.Com(1);
        line.onTransmit = [this](uint8_t b) { Take(b); };
        line.onPause = [this](uint64_t nowMs) { Tick(nowMs); };
    }
    ~ModelReceiver() {
        bench_.Com(1).onTransmit = nullptr;
        bench_.Com(1).onPause = nullptr;
    }
    ModelReceiver(const ModelReceiver&) = delete;
    ModelReceiver& operator=(const ModelReceiver&) = delete;

    // occurrence counts the replies of that kind for that block from 0.
    std::function<void(Reply kind, int32_t block, int occurrence, std::vector<uint8_t>& bytes)> mangleReply;
    std::function<bool(uint8_t& b)> mangleData;
    uint64_t replyDelayMs = 1;
    uint64_t byteUs = 87;

    bool done = false;
    bool failed = false;
    std::vector<uint8_t> file;
    int32_t accepted = 0;
    int eots = 0;    // EOTs seen while waiting for a packet
    int errors = 0;  // errors counted over the whole run
    int timeoutNaks = 0;
    // Everything sent back, after the faults, in order.
    std::vector<uint8_t> replies;

    bool InPacket() const { return inPacket_; }
    bool Ended() const { return done || failed; }

private:
    static constexpr uint64_t kQuietMs = 15 * 1024;  // fifteen of the driver's seconds
    // A quiet second ends the passing over of a rejected packet's rest: the sender has
    // stopped and waits for the reply.
    static constexpr uint64_t kPacketGapMs = 1024;
    static constexpr int kMaxErrors = 10;
    static constexpr int kSkipAfterNak = 4;
    static constexpr size_t kBody = 2 + 128 + 2;  // number, complement, data, CRC

    void Send(Reply kind, int32_t block, std::vector<uint8_t> bytes) {
        int& n = occurrences_[{static_cast<int>(kind), block}];
        if (mangleReply) mangleReply(kind, block, n, bytes);
        ++n;
        replies.insert(replies.end(), bytes.begin(), bytes.end());
        if (!bytes.empty()) bench_.Com(1).FeedAt(std::max(bench_.NowMs(), arrivalMs_) + replyDelayMs, bytes);
    }

    uint8_t ExpectedSeq() const { return static_cast<uint8_t>((lastBlock_ + 1) & 3); }

    void Error() {
        ++errors;
        if (++errorRun_ >= kMaxErrors) failed = true;
    }

    void Reject(uint8_t seq) {
        Error();
        Send(Reply::PacketNak, accepted + 1, {Ctl::NAK, seq});
        skip_ = kSkipAfterNak;
    }

    void Tick(uint64_t nowMs) {
        if (resync_ && !inPacket_ && nowMs >= lastByteMs_ + kPacketGapMs) resync_ = false;
        if (!started_ || Ended() || nowMs < lastByteMs_ + kQuietMs) return;
        lastByteMs_ = nowMs;
        if (inPacket_) {
            // The body stopped short: a short block, answered with its own number.
            inPacket_ = false;
            resync_ = true;
            if (body_.size() >= 2 && (body_[0] ^ 0xFF) == body_[1] &&
                body_[0] == static_cast<uint8_t>((lastBlock_ + 1) & 0xFF)) {
                Reject(static_cast<uint8_t>(body_[0] & 3));
            } else {
                Reject(ExpectedSeq());
            }
            return;
        }
        if (prev_ == Ctl::EOT) {
            // Quiet after the first EOT stands for the second.
            done = true;
            Send(Reply::EotAck, accepted, {Ctl::ACK});
            return;
        }
        Error();
        ++timeoutNaks;
        Send(Reply::TimeoutNak, accepted + 1, {Ctl::XON, Ctl::NAK, ExpectedSeq()});
        skip_ = kSkipAfterNak;
        prev_ = -1;
    }

    void Take(uint8_t b) {
        if (Ended()) return;
        if (mangleData && !mangleData(b)) return;
        lineUs_ = std::max(lineUs_, bench_.NowUs()) + byteUs;
        arrivalMs_ = lineUs_ / 1000;
        const bool afterGap = arrivalMs_ >= lastByteMs_ + kPacketGapMs;
        lastByteMs_ = arrivalMs_;
        started_ = true;
        if (inPacket_) {
            TakePacketByte(b);
            return;
        }
        if (resync_) {
            // The rest of a packet passed over: up to its successor's SYN, or until
            // the line has fallen quiet.
            if (b != Ctl::SYN && !afterGap) return;
            resync_ = false;
        }
        if (b == Ctl::SOH && prev_ == Ctl::SYN) {
            inPacket_ = true;
            escape_ = false;
            body_.clear();
            prev_ = -1;
            return;
        }
        if (b == Ctl::EOT) {
            ++eots;
            if (prev_ == Ctl::EOT) {
                done = true;
                Send(Reply::EotAck, accepted, {Ctl::ACK});
                return;
            }
            Send(Reply::EotNak, accepted, {Ctl::NAK});
        } else if (b != Ctl::SYN && b != Ctl::CAN) {
            // A byte that starts nothing: a packet whose marker was damaged goes by.
            Error();
            resync_ = true;
            prev_ = -1;
            return;
        }
        prev_ = b;
    }

    void TakePacketByte(uint8_t b) {
        if (b == Ctl::SYN) {
            // A SYN inside a packet: the packet was cut short, the next one begins.
            inPacket_ = false;
            ShortBlock();
            prev_ = Ctl::SYN;
            return;
        }
        if (escape_) {
            escape_ = false;
            b ^= StuffXor;
        } else if (b == Ctl::DLE) {
            escape_ = true;
            return;
        }
        body_.push_back(b);
        if (body_.size() == 2) {
            const uint8_t number = body_[0];
            if ((body_[1] ^ 0xFF) != number) {
                inPacket_ = false;
                resync_ = true;
                Reject(ExpectedSeq());
                return;
            }
            if (number != static_cast<uint8_t>((lastBlock_ + 1) & 0xFF)) {
                inPacket_ = false;
                resync_ = true;
                if (skip_ > 0) {
                    --skip_;
                } else {
                    Reject(ExpectedSeq());
                }
                return;
            }
        }
        if (body_.size() < kBody) return;
        inPacket_ = false;
        uint16_t crc = 0;
        for (size_t i = 2; i < kBody; ++i) crc = CrcUpdate(crc, body_[i]);
        if (crc != 0) {
            Reject(static_cast<uint8_t>(body_[0] & 3));
            resync_ = true;
            return;
        }
        lastBlock_ = body_[0];
        ++accepted;
        errorRun_ = 0;
        file.insert(file.end(), body_.begin() + 2, body_.begin() + 130);
        Send(Reply::PacketAck, accepted, {Ctl::ACK, static_cast<uint8_t>(lastBlock_ & 3)});
    }

    void ShortBlock() {
        if (body_.size() >= 2 && body_[0] == static_cast<uint8_t>((lastBlock_ + 1) & 0xFF)) {
            Reject(static_cast<uint8_t>(body_[0] & 3));
        } else {
            Reject(ExpectedSeq());
        }
    }

    platform::Bench& bench_;
    bool started_ = false;
    bool inPacket_ = false;
    bool escape_ = false;
    bool resync_ = false;
    int16_t prev_ = -1;
    int lastBlock_ = 0;
    int skip_ = 0;
    int errorRun_ = 0;
    uint64_t lastByteMs_ = 0;
    uint64_t lineUs_ = 0;
    uint64_t arrivalMs_ = 0;
    std::vector<uint8_t> body_;
    std::map<std::pair<int, int32_t>, int> occurrences_;
};

}  // namespace model_receiver
