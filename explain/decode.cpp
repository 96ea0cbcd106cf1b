// The decoder: two byte streams, the sender's and the receiver's, read back as the
// protocol's events, and the quiet stretches between them with their causes.
#include "explain/decode.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "protocol/batch.h"
#include "protocol/packet.h"
#include "protocol/reply_tracking.h"
#include "protocol/zmodem/codec.h"

namespace explain {
namespace {

// The sender takes a sequence byte that follows its ACK or NAK within this wait.
constexpr uint64_t SeqByteUs = 100'000;
// A windowed sender quiet this long before a block again has been asking again itself.
constexpr uint64_t ProbeGapUs = 400'000;
// CANs closer together than this are one sequence.
constexpr uint64_t CanRunUs = 1'000'000;

std::string Hex(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", b);
    return text;
}

std::string Seconds(uint64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
    return text;
}

int BitsApart(uint8_t a, uint8_t b) { return __builtin_popcount(static_cast<unsigned>(a ^ b)); }

// The name of a byte a damaged one is one bit away from, among the receiver's replies.
const char* NearReply(uint8_t b) {
    if (BitsApart(b, Ctl::NAK) == 1) return "NAK";
    if (BitsApart(b, Ctl::ACK) == 1) return "ACK";
    return nullptr;
}

class Decoder {
public:
    Decoder(const TraceRun& run, Decoded& out) : run_(run), out_(out) {}
    void Run();

private:
    struct Build {
        bool active = false;
        uint64_t us = 0;
        uint64_t lastUs = 0;
        uint8_t marker = 0;
        uint16_t dataBytes = 0;
        bool crc = true;
        bool windowed = false;
        bool noStart = false;
        bool dle = false;
        uint32_t lineBytes = 0;
        size_t need = 0;
        std::vector<uint8_t> body;  // from the block number on, stuffing undone
        // What came before it: the receiver's last event and its time, a quiet stretch.
        EventKind before = EventKind::Note;
        uint64_t beforeUs = 0;
        bool afterQuiet = false;
        bool nakBefore = false;    // a NAK came since the sender's packet before this one
        uint64_t senderGapUs = 0;  // since the sender's last event
    };
    struct Run8 {  // bytes of one kind gathered: garbage, or CANs
        uint32_t count = 0;
        uint64_t us = 0;
        uint64_t lastUs = 0;
        uint64_t offset = 0;
        std::vector<uint8_t> some;  // the first few, for the line
    };
    struct Pending {  // a windowed reply whose sequence byte may follow
        bool active = false;
        uint8_t byte = 0;
        uint64_t us = 0;
    };

    void Feed(Side from, const std::vector<uint8_t>& bytes, uint64_t us, bool taken, uint64_t notBeforeUs);
    void SenderByte(uint8_t b, uint64_t us);
    void ReceiverByte(uint8_t b, uint64_t us);
    void StartBody(uint8_t marker, uint64_t us, bool noStart, uint32_t lineBytes);
    void BodyByte(uint8_t b, uint64_t us);
    void FinishPacket(bool cut);
    static bool CheckGood(const Build& b);
    std::string WhyAgain(const Build& b, const Event& e) const;
    std::string WhyAgainFirst(const Build& b, const Event& e) const;
    std::map<int64_t, uint64_t> firstSent_;  // each file block's first time on the line
    int64_t ackedBlock_ = 0;                 // the highest block the receiver acknowledged
    void Reply(uint8_t byte, int seq, uint64_t us);
    void Garbage(Side from, uint8_t b, uint64_t us);
    void FlushGarbage(Side from);
    void FlushCans(Side from);
    void FlushPending();
    void FlushAll(bool cutPacket);
    void Quiet(uint64_t fromUs, uint64_t toUs);
    void Fault(uint64_t us, std::string what);
    void ExplainQuiets();
    std::string CableNote(const std::string& text) const;
    Event& Add(Side from, EventKind kind, uint64_t us, uint64_t endUs);
    int64_t Unwrap(uint8_t number) const;
    bool HeaderExpected() const { return !windowed() && (highestFile_ == 0 || fileDone_); }
    bool windowed() const { return out_.Mode == Protocol::Windowed; }
    bool crcMode() const { return out_.Mode != Protocol::Checksum; }

    const TraceRun& run_;
    Decoded& out_;
    double byteUs_ = 0;

    uint64_t offset_[2] = {0, 0};      // bytes so far in each stream
    uint64_t wireFreeUs_[2] = {0, 0};  // when the line has sent what was written so far
    Build build_;
    Run8 garbage_[2];
    Run8 cans_[2];
    Pending pending_;
    bool awaitingSoh_ = false;  // a windowed SYN came: SOH is due
    uint64_t synUs_ = 0;

    // The exchange as far as the bytes show it.
    bool receiverSpoke_ = false;
    uint8_t lastSignal_ = 0;
    bool packetsSeen_ = false;
    int64_t highestFile_ = 0;      // the highest file block sent
    int64_t lastPacketBlock_ = 0;  // the block of the last packet (plain modes: what a reply answers)
    bool lastWasHeader_ = false;
    bool headerSeen_ = false;  // a header since the last file ended
    bool fileDone_ = false;    // YMODEM: the file's EOT was acknowledged
    bool eotOut_ = false;      // an EOT waits for its answer
    int eots_ = 0;
    bool xoff_ = false;
    ReplyCounters counters_;
    Side lastSide_ = Side::Line;
    EventKind lastKind_[2] = {EventKind::Note, EventKind::Note};
    uint64_t lastUs_[2] = {0, 0};
    bool quietSincePacket_ = false;
    bool nakSincePacket_ = false;
    int64_t goBackFrom_ = 0;  // windowed: the block the last NAK sent the sender back to

    // ZMODEM: each stream through the codec's decoder, and the session as it goes.
    void ZByte(Side from, uint8_t b, uint64_t us);
    void ZHeader(Side from, uint64_t us);
    void ZSubpacket(Side from, uint64_t us);
    void ZQuiet(Event& e);
    std::unique_ptr<Zmodem::Decoder> z_[2];
    bool zStarted_[2] = {false, false};  // a byte of the next event has come
    uint64_t zStartUs_[2] = {0, 0};
    uint32_t zLineBytes_[2] = {0, 0};
    uint8_t zLast_[2] = {0xFF, 0xFF};  // the last good header's type from each end
    uint64_t zPos_ = 0;                // where the sender's next data subpacket goes
    uint64_t zHighest_ = 0;            // the end of the data sent so far
    bool zFileInfo_ = false;           // the next subpacket is ZFILE's information
    bool zEof_ = false;                // a ZEOF waits for the receiver's ZRINIT
    bool zOver_ = false;               // the session is over (ZFIN, OO)
    Zmodem::SubpacketEnd zLastEnd_ = Zmodem::SubpacketEnd::ZCRCE;
    bool zLastWasData_ = false;
    std::vector<std::pair<uint64_t, uint64_t>> zSent_;  // each new subpacket's position and time
    bool zAfterBad_[2] = {false, false};                // the stream's last subpacket was damaged
    bool zGoBack_ = false;                    // a ZRPOS came: the sender may leave its subpacket for a header
    uint8_t zSeen_[2][2] = {{0, 0}, {0, 0}};  // the last two bytes of each stream
    int64_t lastBlock_[2] = {0, 0};  // sender: the last packet's block; receiver: what its reply named
    Check lastCheck_ = Check::Good;
    bool lastNoStart_ = false;
    size_t lastBuiltBytes_ = 0;
    std::string fault_;
    uint64_t faultUs_ = 0;
    uint64_t lastQuietEndUs_ = 0;
};

Event& Decoder::Add(Side from, EventKind kind, uint64_t us, uint64_t endUs) {
    Event e;
    e.Us = us;
    e.EndUs = std::max(us, endUs);
    e.From = from;
    e.Kind = kind;
    out_.Events.push_back(std::move(e));
    if (from != Side::Line && kind != EventKind::Quiet) {
        lastSide_ = from;
        lastKind_[static_cast<int>(from)] = kind;
        lastUs_[static_cast<int>(from)] = us;
    }
    return out_.Events.back();
}

void Decoder::Fault(uint64_t us, std::string what) {
    fault_ = std::move(what);
    faultUs_ = us;
}

int64_t Decoder::Unwrap(uint8_t number) const {
    // The block nearest to the next one expected whose low eight bits are the number.
    const int64_t next = highestFile_ + 1;
    int64_t block = (next & ~int64_t{0xFF}) | number;
    if (block < next - 128) block += 256;
    if (block > next + 127) block -= 256;
    return block;
}

void Decoder::Feed(Side from, const std::vector<uint8_t>& bytes, uint64_t us, bool taken,
                   uint64_t notBeforeUs) {
    const size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
        // Bytes written leave one after the other at the line's pace, none before it was
        // written; bytes taken in (and those the cable delivered) arrived one after the
        // other up to the entry's time.
        uint64_t at = 0;
        uint64_t& wireFree = wireFreeUs_[static_cast<int>(from)];
        if (taken) {
            const uint64_t back = static_cast<uint64_t>(byteUs_ * static_cast<double>(n - 1 - i));
            at = std::max(notBeforeUs, us > back ? us - back : 0);
        } else {
            at = std::max(us, wireFree);
            wireFree = at + static_cast<uint64_t>(byteUs_);
        }
        if (out_.Mode == Protocol::Zmodem) {
            ZByte(from, bytes[i], at);
        } else if (from == Side::Sender) {
            SenderByte(bytes[i], at);
        } else {
            ReceiverByte(bytes[i], at);
        }
        ++offset_[static_cast<int>(from)];
    }
}

void Decoder::Garbage(Side from, uint8_t b, uint64_t us) {
    Run8& g = garbage_[static_cast<int>(from)];
    if (g.count == 0) {
        g.us = us;
        g.offset = offset_[static_cast<int>(from)];
        g.some.clear();
    }
    ++g.count;
    g.lastUs = us;
    if (g.some.size() < 8) g.some.push_back(b);
}

void Decoder::FlushGarbage(Side from) {
    Run8& g = garbage_[static_cast<int>(from)];
    if (g.count == 0) return;
    Event& e = Add(from, EventKind::Garbage, g.us, g.lastUs);
    e.Count = g.count;
    e.Offset = g.offset;
    std::string bytes;
    for (uint8_t b : g.some) bytes += (bytes.empty() ? "" : " ") + Hex(b);
    if (g.count > g.some.size()) bytes += " ...";
    e.Text = bytes;
    const char* near = g.count == 1 ? NearReply(g.some[0]) : nullptr;
    if (out_.Mode == Protocol::Zmodem && zAfterBad_[static_cast<int>(from)]) {
        // What a receiver passes over to find the next header after a damaged subpacket.
        e.Text += " (passed over to the next header after the damaged subpacket)";
        zAfterBad_[static_cast<int>(from)] = false;
    } else if (from == Side::Sender && g.count == 3 && g.some[0] == 'r' && g.some[1] == 'z' &&
               g.some[2] == '\r') {
        // A ZMODEM sender's first bytes: the command that starts rz at a shell.
        e.Text += " (\"rz\\r\", the command that starts a receiver at a shell)";
    } else if (from == Side::Receiver && g.count == 1 && g.some[0] <= 3 && windowed()) {
        e.Text += " (a sequence byte alone: its ACK or NAK lost on the way?)";
        Fault(g.us, "a reply lost on the way, its sequence byte alone (" + Hex(g.some[0]) + ")");
    } else if (from == Side::Receiver && near != nullptr) {
        e.Text += std::string(" (one bit from ") + near + ": a damaged " + near + "?)";
        Fault(g.us, std::string("a damaged ") + near + " (" + Hex(g.some[0]) + ")");
    } else {
        Fault(g.us, std::to_string(g.count) + (g.count == 1 ? " byte" : " bytes") + " of garbage from the " +
                        (from == Side::Sender ? "sender" : "receiver"));
    }
    g.count = 0;
}

void Decoder::FlushCans(Side from) {
    Run8& c = cans_[static_cast<int>(from)];
    if (c.count == 0) return;
    Event& e = Add(from, EventKind::Cancel, c.us, c.lastUs);
    e.Count = c.count;
    if (c.count >= 2) {
        e.Text = "cancel";
        out_.Cancelled = true;
    } else {
        e.Text = "a lone CAN: no cancel";
    }
    c.count = 0;
}

void Decoder::FlushPending() {
    if (!pending_.active) return;
    pending_.active = false;
    Reply(pending_.byte, -1, pending_.us);
}

void Decoder::FlushAll(bool cutPacket) {
    FlushPending();
    for (Side s : {Side::Sender, Side::Receiver}) {
        FlushGarbage(s);
        FlushCans(s);
    }
    if (cutPacket && build_.active) FinishPacket(true);
}

// ---- The sender's stream ------------------------------------------------------------

void Decoder::StartBody(uint8_t marker, uint64_t us, bool noStart, uint32_t lineBytes) {
    FlushGarbage(Side::Sender);
    FlushCans(Side::Sender);
    const PacketLayout* layout = Packet::LayoutOf(marker, windowed());
    build_ = Build{};
    build_.active = true;
    build_.us = us;
    build_.lastUs = us;
    build_.marker = marker;
    build_.dataBytes = layout != nullptr ? layout->DataBytes : Packet::Layouts[0].DataBytes;
    build_.windowed = windowed();
    build_.crc = crcMode();
    build_.noStart = noStart;
    build_.lineBytes = lineBytes;
    FlushGarbage(Side::Receiver);  // a damaged reply ahead of this packet is its cause
    packetsSeen_ = true;           // from its first byte: a reply may come before its end
    build_.before = lastKind_[1];
    build_.beforeUs = lastUs_[1];
    build_.afterQuiet = quietSincePacket_;
    build_.nakBefore = nakSincePacket_;
    build_.senderGapUs = us > lastUs_[0] ? us - lastUs_[0] : 0;
    quietSincePacket_ = false;
    nakSincePacket_ = false;
    build_.need = static_cast<size_t>(
        Packet::NumberBytes +
        Packet::BytesAfterNumbers(layout != nullptr ? *layout : Packet::Layouts[0], build_.crc));
}

void Decoder::BodyByte(uint8_t b, uint64_t us) {
    ++build_.lineBytes;
    build_.lastUs = us;
    if (build_.windowed) {
        if (build_.dle) {
            build_.dle = false;
            b = static_cast<uint8_t>(b ^ StuffXor);
        } else if (b == Ctl::DLE) {
            build_.dle = true;
            return;
        }
    }
    build_.body.push_back(b);
    if (build_.body.size() == build_.need) FinishPacket(false);
}

void Decoder::SenderByte(uint8_t b, uint64_t us) {
    // A reply whose sequence byte has not come by the time the sender goes on stands alone.
    if (pending_.active && us > pending_.us + SeqByteUs) FlushPending();
    if (build_.active) {
        // A raw SYN never occurs inside a windowed packet: this one was cut short.
        if (!build_.windowed || b != Ctl::SYN) {
            BodyByte(b, us);
            return;
        }
        FinishPacket(true);
    }
    if (b != Ctl::CAN) FlushCans(Side::Sender);
    // A windowed packet: SYN, then SOH; the bytes after SOH are stuffed.
    if (awaitingSoh_) {
        awaitingSoh_ = false;
        if (b == Ctl::SOH) {
            StartBody(b, synUs_, false, 2);
            return;
        }
        // The SOH lost: try the bytes as a packet's body; numbers that disagree say it is not.
        StartBody(Ctl::SOH, synUs_, true, 1);
        build_.marker = 0;
        BodyByte(b, us);
        return;
    }
    if (b == Ctl::SYN && (windowed() || out_.Mode == Protocol::Unknown)) {
        if (out_.Mode == Protocol::Unknown) out_.Mode = Protocol::Windowed;
        FlushGarbage(Side::Sender);
        awaitingSoh_ = true;
        synUs_ = us;
        return;
    }
    if (Packet::LayoutOf(b, windowed()) != nullptr) {
        if (out_.Mode == Protocol::Unknown) out_.Mode = Protocol::Crc;
        // In windowed mode a packet without its SYN: the receiver passes it over.
        StartBody(b, us, windowed(), 1);
        return;
    }
    if (b == Ctl::EOT) {
        FlushGarbage(Side::Sender);
        FlushPending();
        Event& e = Add(Side::Sender, EventKind::Eot, us, us);
        ++eots_;
        e.Again = eotOut_ || eots_ > 1;
        eotOut_ = true;
        return;
    }
    if (b == Ctl::CAN) {
        FlushGarbage(Side::Sender);
        Run8& c = cans_[0];
        if (c.count > 0 && us > c.lastUs + CanRunUs) FlushCans(Side::Sender);
        if (c.count == 0) c.us = us;
        ++c.count;
        c.lastUs = us;
        return;
    }
    // Plain modes: a block number and its complement where a packet was due are a
    // packet whose SOH was lost.
    Run8& g = garbage_[0];
    if (!windowed() && out_.Mode != Protocol::Unknown && g.count > 0 && g.some.size() == g.count &&
        static_cast<uint8_t>(g.some.back() ^ b) == 0xFF) {
        const uint8_t number = g.some.back();
        const int64_t block = Unwrap(number);
        if (block == highestFile_ || block == highestFile_ + 1) {
            --g.count;
            g.some.pop_back();
            FlushGarbage(Side::Sender);
            const uint8_t marker = lastBuiltBytes_ > Packet::Layouts[0].DataBytes ? Ctl::STX : Ctl::SOH;
            StartBody(marker, g.lastUs, true, 0);
            build_.marker = 0;
            BodyByte(number, g.lastUs);
            BodyByte(b, us);
            return;
        }
    }
    Garbage(Side::Sender, b, us);
}

// The check value of a whole packet: the CRC over the data and the CRC bytes comes out
// 0, the checksum is the sum of the data.
bool Decoder::CheckGood(const Build& b) {
    if (b.body.size() < b.need) return false;
    const uint8_t* data = b.body.data() + Packet::NumberBytes;
    if (b.crc) {
        uint16_t crc = 0;
        for (size_t i = 0; i < b.dataBytes + 2u; ++i) crc = CrcUpdate(crc, data[i]);
        return crc == 0;
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < b.dataBytes; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum == data[b.dataBytes];
}

void Decoder::FinishPacket(bool cut) {
    Build b = std::move(build_);
    build_ = Build{};
    packetsSeen_ = true;
    const size_t have = b.body.size();
    // Bytes that turned out not to be a packet after a lost SOH go back to garbage.
    const bool numbersAgree = have >= 2 && static_cast<uint8_t>(b.body[0] ^ b.body[1]) == 0xFF;
    if (b.marker == 0 && (!numbersAgree || cut)) {
        if (b.noStart && b.lineBytes > 0 && b.windowed) {
            // SYN and what followed it.
            Garbage(Side::Sender, Ctl::SYN, b.us);
        }
        for (uint8_t x : b.body) Garbage(Side::Sender, x, b.lastUs);
        FlushGarbage(Side::Sender);
        return;
    }
    // A marker that was a block number whose SOH was lost (block 1 is SOH's value, block 2
    // STX's): what followed is read again as a packet without its SOH.
    if (!b.windowed && b.marker != 0 && have >= 1 && static_cast<uint8_t>(b.marker ^ b.body[0]) == 0xFF &&
        (cut || have < b.need || !numbersAgree || !CheckGood(b)) &&
        (Unwrap(b.marker) == highestFile_ || Unwrap(b.marker) == highestFile_ + 1)) {
        const uint8_t marker = lastBuiltBytes_ > Packet::Layouts[0].DataBytes ? Ctl::STX : Ctl::SOH;
        StartBody(marker, b.us, true, 0);
        build_.marker = 0;
        BodyByte(b.marker, b.us);
        for (uint8_t x : b.body) SenderByte(x, b.lastUs);
        return;
    }
    Event& e = Add(Side::Sender, EventKind::Packet, b.us, b.lastUs);
    e.Size = b.dataBytes;
    e.LineBytes = b.lineBytes;
    e.NoStart = b.noStart;
    const uint8_t number = have >= 1 ? b.body[0] : 0;
    if (cut || have < b.need) {
        e.Result = Check::Short;
        e.Text = std::to_string(have) + " of " + std::to_string(b.need) + " bytes after the marker";
    } else if (!numbersAgree) {
        e.Result = Check::BadNumber;
    } else {
        e.Result = CheckGood(b) ? Check::Good : Check::Bad;
    }
    lastBuiltBytes_ = b.dataBytes;
    // The block: a YMODEM header where one is due, else a file block.
    const bool header = number == 0 && have >= 1 && HeaderExpected() && !b.windowed;
    if (header) {
        out_.Ymodem = true;
        e.Header = true;
        e.Block = 0;
        e.Again = headerSeen_;
        if (e.Result == Check::Good) {
            BatchHeader h;
            switch (ParseBatchHeader(b.body.data() + Packet::NumberBytes, b.dataBytes, h)) {
                case HeaderKind::File:
                    e.Text = "file \"" + h.Name + "\"" +
                             (h.Size >= 0 ? ", " + std::to_string(h.Size) + " bytes" : std::string(""));
                    break;
                case HeaderKind::End:
                    e.Text = "the empty header: end of the batch";
                    break;
                case HeaderKind::Bad:
                    e.Text = "a header that cannot be read";
                    break;
            }
        }
        if (fileDone_) highestFile_ = 0;  // the next file of the batch counts from block 1
        headerSeen_ = true;
        fileDone_ = false;
        eots_ = 0;
        lastWasHeader_ = true;
    } else {
        lastWasHeader_ = false;
        const int64_t block = have >= 1 ? Unwrap(number) : highestFile_ + 1;
        e.Block = block;
        if (e.Result == Check::BadNumber) {
            e.Again = block <= highestFile_;  // the number may be the damaged one: it moves nothing
        } else if (have >= 1) {
            e.Again = block <= highestFile_;
            if (block > highestFile_ + 1) {
                Fault(b.us, block == highestFile_ + 2
                                ? "block " + std::to_string(highestFile_ + 1) + " lost on the way"
                                : "blocks " + std::to_string(highestFile_ + 1) + " to " +
                                      std::to_string(block - 1) + " lost on the way");
            }
            highestFile_ = std::max(highestFile_, block);
            if (b.windowed) counters_.LastSent = static_cast<int32_t>(block);
        }
    }
    if (e.Again && e.Result != Check::Short) e.Why = WhyAgain(b, e);
    if (!e.Header && e.Result != Check::BadNumber) firstSent_.emplace(e.Block, b.us);
    lastPacketBlock_ = e.Block;
    lastBlock_[0] = e.Block;
    lastCheck_ = e.Result;
    lastNoStart_ = e.NoStart;
    const std::string name = e.Header ? std::string("the header") : "block " + std::to_string(e.Block);
    if (e.NoStart) {
        Fault(b.us, name + (b.windowed && b.marker != 0 ? " without its SYN" : " without its SOH"));
    }
    switch (e.Result) {
        case Check::Good:
            break;
        case Check::Bad:
            Fault(b.us, name + " damaged (" + (b.crc ? "CRC" : "checksum") + " bad)");
            break;
        case Check::Short:
            Fault(b.us, name + " cut short (" + e.Text + ")");
            break;
        case Check::BadNumber:
            Fault(b.us, name + " with a damaged block number");
            break;
    }
}

// Why a packet went again, as far as what came before it shows.
std::string Decoder::WhyAgain(const Build& b, const Event& e) const {
    std::string why = WhyAgainFirst(b, e);
    // What it cost, where it waited long enough to matter; and a block the receiver had
    // acknowledged that goes again never had its ACK reach the sender.
    const auto first = firstSent_.find(e.Block);
    if (first != firstSent_.end() && b.us >= first->second + 250'000) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%.3f s after it was first sent", why.empty() ? "" : ", ",
                      static_cast<double>(b.us - first->second) / 1e6);
        why += text;
    }
    if (out_.Who != TraceRun::Traced::Sender && e.Block <= ackedBlock_ && !e.Header) {
        why += (why.empty() ? "" : "; ") + std::string("the ACK of block ") + std::to_string(e.Block) +
               " had not reached the sender";
    }
    return why;
}

std::string Decoder::WhyAgainFirst(const Build& b, const Event& e) const {
    if (b.nakBefore && (lastBlock_[1] == e.Block || !windowed())) return "asked for by the NAK";
    if (windowed() && goBackFrom_ > 0 && e.Block > goBackFrom_) {
        return "going back from block " + std::to_string(goBackFrom_) + " after the NAK";
    }
    if (b.afterQuiet) return "after a quiet stretch: the sender's own wait ran out";
    if (windowed() && !b.nakBefore && (e.Block == lastPacketBlock_ || b.senderGapUs >= ProbeGapUs)) {
        return "asking again: no reply for a while, so the oldest block not known to be held goes again";
    }
    switch (b.before) {
        case EventKind::Nak:
            if (lastBlock_[1] == e.Block || !windowed()) return "asked for by the NAK";
            return "after the NAK";
        case EventKind::Garbage: {
            char text[96];
            std::snprintf(text, sizeof text, "the reply before it came damaged, %.3f s before",
                          static_cast<double>(b.us > b.beforeUs ? b.us - b.beforeUs : 0) / 1e6);
            return text;
        }
        case EventKind::StartSignal:
            return "the receiver repeated its start signal";
        default:
            return "";
    }
}

// ---- The receiver's stream ----------------------------------------------------------

void Decoder::Reply(uint8_t byte, int seq, uint64_t us) {
    FlushGarbage(Side::Receiver);
    const bool ack = byte == Ctl::ACK;
    if (!ack) nakSincePacket_ = true;
    Event& e = Add(Side::Receiver, ack ? EventKind::Ack : EventKind::Nak, us, us);
    e.Byte = byte;
    e.Seq = seq;
    if (eotOut_ && seq < 0) {
        eotOut_ = false;
        if (ack) {
            e.Text = "end of file accepted";
            out_.Done = true;
            out_.DoneUs = us;
            if (out_.Ymodem) {
                fileDone_ = true;
                headerSeen_ = false;
            }
        } else {
            e.Text = "the answer to the first EOT: send it again";
        }
        lastBlock_[1] = -1;
        return;
    }
    if (windowed()) {
        if (seq < 0) {
            e.Text = "without its sequence byte";
            Fault(us, std::string(ack ? "an ACK" : "a NAK") + " without its sequence byte");
            return;
        }
        const ReplyOutcome r = ack ? WindowedAck(counters_, static_cast<uint8_t>(seq))
                                   : WindowedNak(counters_, static_cast<uint8_t>(seq));
        e.Block = r.Block;
        lastBlock_[1] = r.Block;
        switch (r.Effect) {
            case ReplyEffect::Acked:
                e.Text = "block " + std::to_string(r.Block);
                if (!r.Claim) ackedBlock_ = std::max<int64_t>(ackedBlock_, r.Block);
                break;
            case ReplyEffect::AsksFor:
                e.Text = "asks for block " + std::to_string(r.Block);
                goBackFrom_ = r.Block;
                break;
            case ReplyEffect::Dropped:
                e.Text = "block " + std::to_string(r.Block) + ", never sent: passed over";
                Fault(us, "an ACK for a block never sent (" + std::to_string(r.Block) + ")");
                break;
            case ReplyEffect::Invalid:
                e.Text = "block " + std::to_string(r.Block) + ", beyond what was sent: passed over";
                Fault(us, "a NAK beyond what was sent");
                break;
            case ReplyEffect::None:
                e.Text = "nothing outstanding";
                break;
        }
        return;
    }
    if (lastWasHeader_) {
        e.Text = ack ? "the header accepted" : "send the header again";
        e.Header = true;
        lastBlock_[1] = 0;
        if (ack) lastWasHeader_ = false;
        return;
    }
    e.Block = lastPacketBlock_;
    lastBlock_[1] = e.Block;
    if (ack) {
        counters_.LastAcked = counters_.SureAcked = static_cast<int32_t>(lastPacketBlock_);
        ackedBlock_ = std::max(ackedBlock_, lastPacketBlock_);
        e.Text = "block " + std::to_string(lastPacketBlock_);
    } else {
        e.Text = "send block " + std::to_string(lastPacketBlock_) + " again";
    }
}

void Decoder::ReceiverByte(uint8_t b, uint64_t us) {
    receiverSpoke_ = true;
    bool seqDue = false;  // this byte stands where a windowed reply's sequence byte was due
    if (pending_.active) {
        pending_.active = false;
        if (b <= 3 && us <= pending_.us + SeqByteUs) {
            Reply(pending_.byte, b, pending_.us);
            return;
        }
        seqDue = us <= pending_.us + SeqByteUs;
        Reply(pending_.byte, -1, pending_.us);
    }
    if (b != Ctl::CAN) FlushCans(Side::Receiver);
    // In the plain modes a reply ends a packet the receiver was still reading: it gave
    // up waiting for the rest.
    if (build_.active && !build_.windowed && out_.Who != TraceRun::Traced::Sender &&
        (b == Ctl::ACK || b == Ctl::NAK || b == Ctl::CAN)) {
        FinishPacket(true);
    }
    // Start signals: before the packets, and in YMODEM the 'C' for the file after its
    // header and for the next header after the file.
    const bool startDue = !packetsSeen_ || (out_.Ymodem && (fileDone_ || (headerSeen_ && highestFile_ == 0)));
    const bool signal = b == Ctl::StartWindowed || b == Ctl::StartCrc || (b == Ctl::NAK && !packetsSeen_);
    if (signal && startDue && !eotOut_) {
        FlushGarbage(Side::Receiver);
        Event& e = Add(Side::Receiver, EventKind::StartSignal, us, us);
        e.Byte = b;
        lastSignal_ = b;
        if (!packetsSeen_) {
            out_.Mode = b == Ctl::StartWindowed ? Protocol::Windowed
                        : b == Ctl::StartCrc    ? Protocol::Crc
                                                : Protocol::Checksum;
        }
        return;
    }
    switch (b) {
        case Ctl::ACK:
        case Ctl::NAK:
            if (windowed()) {
                pending_ = Pending{true, b, us};
            } else {
                Reply(b, -1, us);
            }
            return;
        case Ctl::XON:
        case Ctl::XOFF: {
            FlushGarbage(Side::Receiver);
            Event& e = Add(Side::Receiver, b == Ctl::XON ? EventKind::Xon : EventKind::Xoff, us, us);
            xoff_ = b == Ctl::XOFF;
            if (seqDue) {
                // 0x11 and 0x13 are a bit away from the sequence bytes 1 and 3.
                e.Text = "where the reply's sequence byte was due: a damaged one?";
                Fault(us, std::string("an ") + (b == Ctl::XON ? "XON" : "XOFF") +
                              " where a sequence byte was due (a damaged sequence byte?)");
            }
            return;
        }
        case Ctl::CAN: {
            FlushGarbage(Side::Receiver);
            Run8& c = cans_[1];
            if (c.count > 0 && us > c.lastUs + CanRunUs) FlushCans(Side::Receiver);
            if (c.count == 0) c.us = us;
            ++c.count;
            c.lastUs = us;
            return;
        }
        default:
            Garbage(Side::Receiver, b, us);
    }
}

// ---- ZMODEM ---------------------------------------------------------------------------

std::string Position(uint64_t p) { return std::to_string(p); }

std::string CapsText(uint8_t caps) {
    static const struct {
        uint8_t bit;
        const char* name;
    } names[] = {{Zmodem::Caps::CANFDX, "CANFDX"}, {Zmodem::Caps::CANOVIO, "CANOVIO"},
                 {Zmodem::Caps::CANBRK, "CANBRK"}, {Zmodem::Caps::CANCRY, "CANCRY"},
                 {Zmodem::Caps::CANLZW, "CANLZW"}, {Zmodem::Caps::CANFC32, "CANFC32"},
                 {Zmodem::Caps::ESCCTL, "ESCCTL"}, {Zmodem::Caps::ESC8, "ESC8"}};
    std::string text;
    for (const auto& n : names) {
        if ((caps & n.bit) != 0) text += (text.empty() ? "" : " ") + std::string(n.name);
    }
    return text.empty() ? "no capabilities" : text;
}

const char* EndName(Zmodem::SubpacketEnd end) {
    switch (end) {
        case Zmodem::SubpacketEnd::ZCRCE:
            return "ZCRCE (the frame ends)";
        case Zmodem::SubpacketEnd::ZCRCG:
            return "ZCRCG (more follows)";
        case Zmodem::SubpacketEnd::ZCRCQ:
            return "ZCRCQ (more follows, ZACK asked for)";
        case Zmodem::SubpacketEnd::ZCRCW:
            return "ZCRCW (the frame ends, ZACK asked for)";
    }
    return "";
}

void Decoder::ZByte(Side from, uint8_t b, uint64_t us) {
    const int s = static_cast<int>(from);
    Zmodem::Decoder& z = *z_[s];
    // Between frames the CR, LF and XON that end a hex header start nothing.
    const bool between = z.At == Zmodem::Decoder::State::Hunt || z.At == Zmodem::Decoder::State::HexLineEnd;
    const uint8_t low = b & 0x7F;
    const bool filler = low == '\r' || low == '\n' || low == Ctl::XON || low == Ctl::XOFF;
    if (!zStarted_[s] && !(between && filler)) {
        zStarted_[s] = true;
        zStartUs_[s] = us;
    }
    ++zLineBytes_[s];
    // The sender answers a ZRPOS at once: it leaves the subpacket it was sending where it
    // is and starts a ZDATA header (ZPAD ZDLE and the form). Inside data those bytes read
    // as data, so once a ZRPOS has come they end the subpacket as cut off and the decoder
    // looks for the header.
    uint8_t* seen = zSeen_[s];
    const bool headerStart = seen[0] == Zmodem::ZPAD && seen[1] == Zmodem::ZDLE &&
                             (b == Zmodem::ZBIN || b == Zmodem::ZBIN32 || b == Zmodem::ZHEX);
    seen[0] = seen[1];
    seen[1] = b;
    if (from == Side::Sender && zGoBack_ && headerStart &&
        (z.At == Zmodem::Decoder::State::Data || z.At == Zmodem::Decoder::State::Check)) {
        zGoBack_ = false;
        FlushGarbage(from);
        Event& e = Add(from, EventKind::ZData, zStartUs_[s], us);
        e.Size = static_cast<uint16_t>(z.DataLength > 0 ? z.DataLength - 1 : 0);
        e.Result = Check::Short;
        e.Text = "cut off: the sender went back at the receiver's ZRPOS";
        e.Block = static_cast<int64_t>(zPos_);
        e.Again = zPos_ < zHighest_;
        e.LineBytes = zLineBytes_[s] > 3 ? zLineBytes_[s] - 3 : 0;
        zStartUs_[s] = us;
        zLineBytes_[s] = 3;
        Zmodem::SeekHeader(z);
        Zmodem::DecodeByte(z, Zmodem::ZPAD);
        Zmodem::DecodeByte(z, Zmodem::ZDLE);
    }
    const uint32_t skippedBefore = z.Skipped;
    Zmodem::Event ev = Zmodem::DecodeByte(z, b);
    // "OO" counts only after the receiver's ZFIN: elsewhere it is two bytes passed over.
    if (ev == Zmodem::Event::OverAndOut && zLast_[1] != static_cast<uint8_t>(Zmodem::FrameType::ZFIN)) {
        ev = Zmodem::Event::None;
        Garbage(from, 'O', us);
        Garbage(from, 'O', us);
    }
    const uint32_t skipped = z.Skipped - skippedBefore;
    for (uint32_t k = 0; k < skipped; ++k) {
        // A receiver's offers ahead of the session ('W', 'C', NAK from one that starts with
        // the other protocols) are start signals; the rest is garbage.
        const uint8_t byte = skipped == 1 ? b : 0;
        if (from == Side::Receiver && skipped == 1 && zLast_[1] == 0xFF &&
            (b == Ctl::StartWindowed || b == Ctl::StartCrc || b == Ctl::NAK)) {
            FlushGarbage(from);
            Event& e = Add(from, EventKind::StartSignal, us, us);
            e.Byte = b;
            continue;
        }
        Garbage(from, byte, us);
    }
    if (ev == Zmodem::Event::None) return;
    switch (ev) {
        case Zmodem::Event::Header:
            ZHeader(from, us);
            break;
        case Zmodem::Event::Subpacket:
            ZSubpacket(from, us);
            break;
        case Zmodem::Event::Cancel: {
            FlushGarbage(from);
            Event& e = Add(from, EventKind::Cancel, zStartUs_[s], us);
            e.Count = Zmodem::CancelRun;
            e.Text = "cancel (five CAN in a row end the session)";
            out_.Cancelled = true;
            break;
        }
        case Zmodem::Event::OverAndOut: {
            FlushGarbage(from);
            Event& e = Add(from, EventKind::Note, zStartUs_[s], us);
            e.Text = "\"OO\": over and out, the session's last bytes";
            zOver_ = true;
            break;
        }
        case Zmodem::Event::None:
            break;
    }
    zStarted_[s] = false;
    zLineBytes_[s] = 0;
}

void Decoder::ZHeader(Side from, uint64_t us) {
    const int s = static_cast<int>(from);
    const Zmodem::Decoder& z = *z_[s];
    FlushGarbage(from);
    Event& e = Add(from, EventKind::ZHeader, zStartUs_[s], us);
    const Zmodem::Header& h = z.Got;
    e.Byte = h.Type;
    e.LineBytes = zLineBytes_[s];
    e.Result = z.HeaderGood ? Check::Good : Check::Bad;
    const char* form = h.Form == Zmodem::HeaderForm::Hex        ? "hex"
                       : h.Form == Zmodem::HeaderForm::Binary16 ? "binary, CRC-16"
                                                                : "binary, CRC-32";
    const std::string name = Zmodem::FrameName(h.Type);
    if (!z.HeaderGood) {
        e.Text = std::string("a header damaged on the way (") + form + ", its check bad)";
        Fault(e.Us, "a damaged " + std::string(from == Side::Sender ? "sender's" : "receiver's") + " header");
        return;
    }
    const uint64_t pos = Zmodem::PositionOf(h);
    std::string detail;
    using FT = Zmodem::FrameType;
    switch (static_cast<FT>(h.Type)) {
        case FT::ZRINIT:
            detail = CapsText(h.Data[Zmodem::ZF0]) + ", buffer " +
                     std::to_string(h.Data[Zmodem::ZP0] | (h.Data[1] << 8));
            if (zEof_) {
                zEof_ = false;
                out_.Done = true;
                out_.DoneUs = e.Us;
                detail += ": the file is in, ready for the next";
            }
            break;
        case FT::ZRPOS:
            e.Block = static_cast<int64_t>(pos);
            zGoBack_ = true;
            detail = "send from " + Position(pos);
            if (pos < zHighest_) {
                detail += " again: " + std::to_string(zHighest_ - pos) + " bytes from there had gone out";
                // Since when: the subpacket that held the position.
                for (auto it = zSent_.rbegin(); it != zSent_.rend(); ++it) {
                    if (it->first <= pos) {
                        detail += " in the " + Seconds(e.Us > it->second ? e.Us - it->second : 0) +
                                  " since it was sent";
                        break;
                    }
                }
                Fault(e.Us, "the receiver went back to " + Position(pos) + " with ZRPOS");
            }
            break;
        case FT::ZACK:
            e.Block = static_cast<int64_t>(pos);
            detail = "at " + Position(pos);
            break;
        case FT::ZDATA:
            e.Block = static_cast<int64_t>(pos);
            zGoBack_ = false;
            detail = "data from " + Position(pos) + (pos < zHighest_ ? ", going back" : "");
            zPos_ = pos;
            break;
        case FT::ZEOF:
            e.Block = static_cast<int64_t>(pos);
            detail = "the file ends at " + Position(pos);
            zEof_ = true;
            break;
        case FT::ZFILE:
            // A batch's next file: its positions count from its own start, so what it
            // sends from 0 is new, not the last file's data again.
            zHighest_ = 0;
            zPos_ = 0;
            zSent_.clear();
            detail = h.Data[Zmodem::ZF0] == Zmodem::ZCRESUM ? "resume"
                     : h.Data[Zmodem::ZF0] == Zmodem::ZCNL  ? "text"
                                                            : "binary";
            zFileInfo_ = true;
            break;
        case FT::ZFIN:
            if (zLast_[from == Side::Sender ? 1 : 0] == static_cast<uint8_t>(FT::ZFIN)) zOver_ = true;
            break;
        default:
            break;
    }
    e.Text = name + (detail.empty() ? "" : " " + detail) + " (" + form + ")";
    zLast_[s] = h.Type;
    zLastWasData_ = false;
}

void Decoder::ZSubpacket(Side from, uint64_t us) {
    const int s = static_cast<int>(from);
    const Zmodem::Decoder& z = *z_[s];
    FlushGarbage(from);
    Event& e = Add(from, EventKind::ZData, zStartUs_[s], us);
    e.Size = static_cast<uint16_t>(std::min<size_t>(z.DataLength, 0xFFFF));
    e.LineBytes = zLineBytes_[s];
    e.Result = z.DataGood ? Check::Good : Check::Bad;
    const bool crc32 = z.DataCrc32;
    e.Text = z.DataGood ? std::string(EndName(z.End)) : std::string("");
    if (zFileInfo_) {
        e.Header = true;
        if (z.DataGood) {
            Zmodem::FileInfo info;
            if (Zmodem::ParseFileInfo(z.Data.data(), z.DataLength, info) == Zmodem::InfoResult::Ok) {
                e.Text +=
                    ": file \"" + info.Name + "\"" +
                    (info.Length >= 0 ? ", " + std::to_string(info.Length) + " bytes" : std::string(""));
            }
            zFileInfo_ = false;
        }
    } else {
        e.Block = static_cast<int64_t>(zPos_);
        e.Again = zPos_ < zHighest_;
        if (from == Side::Sender && !e.Again) zSent_.push_back({zPos_, e.Us});
        if (z.DataGood) {
            zPos_ += z.DataLength;
            zHighest_ = std::max(zHighest_, zPos_);
        } else {
            // Its data went out all the same: what comes again from here is sent again.
            zHighest_ = std::max(zHighest_, zPos_ + z.DataLength);
        }
    }
    zLastEnd_ = z.End;
    zLastWasData_ = true;
    zAfterBad_[s] = !z.DataGood;
    if (!z.DataGood) {
        e.Text = std::string(z.DataTooLong ? "ran past the longest subpacket"
                             : crc32       ? "CRC-32 bad"
                                           : "CRC-16 bad");
        Fault(e.Us, (e.Header ? std::string("the file information") : "the subpacket at " + Position(zPos_)) +
                        " damaged (" + e.Text + ")");
    }
}

void Decoder::ZQuiet(Event& e) {
    using FT = Zmodem::FrameType;
    const uint8_t sent = zLast_[0];
    const uint8_t got = zLast_[1];
    if (out_.Cancelled) {
        e.Cause = WaitCause::AfterEnd;
        e.Text = "after the cancel";
    } else if (zOver_) {
        e.Cause = WaitCause::AfterEnd;
        e.Text = "after the end of the session";
    } else if (lastSide_ == Side::Sender && lastKind_[0] == EventKind::ZData && !zLastWasData_) {
        e.Cause = WaitCause::Unknown;
        e.Text = "both ends quiet";
    } else if (lastSide_ == Side::Sender && z_[1] != nullptr && z_[0]->At == Zmodem::Decoder::State::Data) {
        e.Cause = WaitCause::RestOfPacket;
        e.Text = "the data stopped in the middle of a subpacket at " + Position(zPos_) +
                 ": the receiver waits for the rest";
    } else if (lastSide_ == Side::Sender) {
        e.Cause = WaitCause::Reply;
        if (lastKind_[0] == EventKind::ZData && !Zmodem::EndsFrame(zLastEnd_) &&
            zLastEnd_ != Zmodem::SubpacketEnd::ZCRCQ) {
            e.Cause = WaitCause::Unknown;
            e.Text = "the sender stopped in the middle of a frame";
        } else if (lastKind_[0] == EventKind::ZData) {
            e.Text =
                "the sender waits for the receiver's answer to its subpacket (ZACK, or ZRPOS after ZFILE)";
        } else if (sent == static_cast<uint8_t>(FT::ZRQINIT)) {
            e.Cause = WaitCause::BeforeStart;
            e.Text = "the sender waits for the receiver's ZRINIT";
        } else if (sent == static_cast<uint8_t>(FT::ZEOF)) {
            e.Cause = WaitCause::EotAnswer;
            e.Text = "the sender waits for the receiver's ZRINIT after its ZEOF";
        } else if (sent == static_cast<uint8_t>(FT::ZFIN)) {
            e.Text = "the sender waits for the receiver's ZFIN";
        } else {
            e.Text = "the sender waits for an answer to its " + Zmodem::FrameName(sent);
        }
    } else if (lastSide_ == Side::Receiver && lastKind_[1] == EventKind::ZHeader) {
        e.Cause = WaitCause::AskedFor;
        if (got == static_cast<uint8_t>(FT::ZRPOS)) {
            e.Text = "the receiver asked for the data from its ZRPOS and waits for it";
        } else if (got == static_cast<uint8_t>(FT::ZRINIT)) {
            e.Cause = sent == 0xFF || sent == static_cast<uint8_t>(FT::ZRQINIT) ? WaitCause::StartUnanswered
                                                                                : WaitCause::AskedFor;
            e.Text = "the receiver sent ZRINIT and waits for the sender";
        } else {
            e.Text = "the receiver answered with " + Zmodem::FrameName(got) + " and waits";
        }
    } else if (lastSide_ == Side::Receiver && lastKind_[1] == EventKind::StartSignal) {
        e.Cause = WaitCause::StartUnanswered;
        e.Text = "the receiver waits for an answer to its start signal";
    } else {
        e.Text = "both ends quiet";
    }
    e.Block = lastSide_ == Side::Receiver ? static_cast<int64_t>(zPos_) : static_cast<int64_t>(zHighest_);
}

// ---- Quiet stretches ----------------------------------------------------------------

std::string SignalName(uint8_t b) {
    if (b == Ctl::StartWindowed) return "'W' (the windowed offer)";
    if (b == Ctl::StartCrc) return "'C' (the CRC offer)";
    return "NAK (the checksum offer)";
}

void Decoder::Quiet(uint64_t fromUs, uint64_t toUs) {
    FlushAll(!xoff_);
    quietSincePacket_ = true;
    Event& e = Add(Side::Line, EventKind::Quiet, fromUs, toUs);
    if (out_.Mode == Protocol::Zmodem) {
        ZQuiet(e);
        if (!fault_.empty() && faultUs_ >= lastQuietEndUs_ && e.Cause != WaitCause::AfterEnd) {
            e.Text += "; the last trouble on the line: " + fault_ + " at " + Seconds(faultUs_);
        }
        lastQuietEndUs_ = toUs;
        return;
    }
    const int64_t sentBlock = lastBlock_[0];
    const int64_t named = lastBlock_[1];
    const std::string sentName =
        lastWasHeader_ ? std::string("the header") : "block " + std::to_string(sentBlock);
    if (out_.Cancelled) {
        e.Cause = WaitCause::AfterEnd;
        e.Text = "after the cancel";
    } else if (out_.Done && !eotOut_) {
        e.Cause = WaitCause::AfterEnd;
        e.Text = "after the end of the file";
    } else if (!receiverSpoke_) {
        e.Cause = WaitCause::BeforeStart;
        e.Text = "nothing from the receiver yet: the sender waits for a start signal";
    } else if (xoff_) {
        e.Cause = WaitCause::Xoff;
        e.Text = "the receiver's XOFF holds the sender";
    } else if (eotOut_) {
        e.Cause = WaitCause::EotAnswer;
        e.Text = "the sender waits for the answer to its EOT";
    } else if (lastSide_ == Side::Receiver && lastKind_[1] == EventKind::StartSignal) {
        e.Cause = WaitCause::StartUnanswered;
        e.Text = "the receiver waits for an answer to " + SignalName(lastSignal_);
    } else if (lastSide_ == Side::Sender && lastKind_[0] == EventKind::Packet && lastCheck_ == Check::Short) {
        e.Cause = WaitCause::RestOfPacket;
        e.Text = "the receiver waits for the rest of " + sentName + ", cut short on the way";
    } else if (lastSide_ == Side::Sender && (lastKind_[0] == EventKind::Garbage || lastNoStart_)) {
        e.Cause = WaitCause::LostPacket;
        e.Text =
            "a packet arrived without its start and was passed over: the receiver waits for a packet, "
            "the sender for its reply";
    } else if (lastSide_ == Side::Sender) {
        e.Cause = WaitCause::Reply;
        e.Text = "the sender waits for the reply to " + sentName;
        if (windowed() && counters_.LastAcked + 1 < sentBlock) {
            e.Text = "the sender waits for the replies to blocks " + std::to_string(counters_.LastAcked + 1) +
                     " to " + std::to_string(sentBlock);
        }
    } else if (lastKind_[1] == EventKind::Nak) {
        e.Cause = WaitCause::AskedFor;
        e.Text = named > 0
                     ? "the receiver asked for block " + std::to_string(named) + " with NAK and waits for it"
                     : "the receiver answered with NAK and waits";
    } else if (lastKind_[1] == EventKind::Ack) {
        e.Cause = WaitCause::AskedFor;
        e.Text = named > 0 ? "the receiver acknowledged block " + std::to_string(named) +
                                 " and waits for the next packet or EOT"
                           : "the receiver acknowledged and waits";
    } else if (lastKind_[1] == EventKind::Garbage) {
        e.Cause = WaitCause::Reply;
        e.Text = "the sender waits for a reply; what came was garbage";
    } else {
        e.Text = "both ends quiet";
    }
    e.Block = lastSide_ == Side::Sender ? sentBlock : named;
    if (e.Cause == WaitCause::AskedFor) e.Byte = lastKind_[1] == EventKind::Ack ? Ctl::ACK : Ctl::NAK;
    if (!fault_.empty() && faultUs_ >= lastQuietEndUs_ && e.Cause != WaitCause::AfterEnd) {
        e.Text += "; the last trouble on the line: " + fault_ + " at " + Seconds(faultUs_);
    }
    lastQuietEndUs_ = toUs;
}

// What ended each quiet stretch, and what the sender did next, where that tells more
// about the cause: a sender quiet after an ACK that then sends the block again never had
// the ACK; one quiet after a NAK never had the NAK.
void Decoder::ExplainQuiets() {
    std::vector<Event>& ev = out_.Events;
    for (size_t i = 0; i < ev.size(); ++i) {
        Event& q = ev[i];
        if (q.Kind != EventKind::Quiet || q.Cause == WaitCause::AfterEnd) continue;
        size_t j = i + 1;
        bool xon = false;
        while (j < ev.size() && (ev[j].Kind == EventKind::Note || ev[j].Kind == EventKind::Xon)) {
            xon = xon || ev[j].Kind == EventKind::Xon;
            ++j;
        }
        if (j >= ev.size()) {
            q.Text += "; the trace ends here";
            continue;
        }
        if (ev[j].Kind == EventKind::Quiet) continue;
        // The sender's next packet, up to the next quiet stretch.
        const Event* resent = nullptr;
        for (size_t k = j; k < ev.size() && ev[k].Kind != EventKind::Quiet; ++k) {
            if (ev[k].From == Side::Sender &&
                (ev[k].Kind == EventKind::Packet || ev[k].Kind == EventKind::Eot)) {
                resent = &ev[k];
                break;
            }
        }
        const Event& next = ev[j];
        // What the sender's next packet says of the reply before the quiet.
        std::string lost;
        if (q.Cause == WaitCause::AskedFor && resent != nullptr && resent->Kind == EventKind::Packet &&
            resent->Again && !resent->Header && q.Block > 0) {
            if (q.Byte == Ctl::ACK && resent->Block <= q.Block) {
                lost = "the ACK of block " + std::to_string(q.Block) + " had not reached it";
            } else if (q.Byte == Ctl::NAK && resent->Block == q.Block) {
                lost = "the NAK had not reached it whole";
            }
        }
        const bool replyLost = !lost.empty();
        std::string how;
        if (&next == resent && next.Kind == EventKind::Packet && next.Again) {
            how = "the sender sent " +
                  (next.Header ? std::string("the header") : "block " + std::to_string(next.Block)) +
                  " again after its own wait" + (lost.empty() ? "" : ": " + lost);
            lost.clear();
        } else if (&next == resent && next.Kind == EventKind::Eot && next.Again) {
            how = "the sender sent EOT again after its own wait";
        } else if (next.From == Side::Receiver && next.Kind == EventKind::Nak) {
            how = xon ? "the receiver, after waiting for a packet in vain, sent XON and NAK"
                      : "the receiver gave up waiting and answered with NAK";
            if (q.Cause == WaitCause::Reply && windowed() && next.Block == q.Block + 1) {
                how += ", asking for block " + std::to_string(next.Block) + ": it held block " +
                       std::to_string(q.Block) + ", so its reply to it had been lost";
            } else if (q.Cause == WaitCause::Reply && xon) {
                how +=
                    q.Text.find("what came was garbage") != std::string::npos
                        ? ": its reply before had come damaged"
                        : ": it had had no packet since its last reply, so the packet or that reply was lost";
            }
        } else if (next.From == Side::Receiver && next.Kind == EventKind::StartSignal) {
            how = "the receiver sent its start signal";
        } else if (next.Kind == EventKind::Cancel) {
            how = "a cancel";
        }
        if (!how.empty()) q.Text += "; it ended when " + how;
        if (replyLost || (q.Cause == WaitCause::Reply && (how.find("had come damaged") != std::string::npos ||
                                                          how.find("had been lost") != std::string::npos))) {
            q.Cause = WaitCause::LostReply;
        }
        if (!lost.empty()) {
            q.Text += "; the sender had stayed quiet, then sent block " + std::to_string(resent->Block) +
                      " again: " + lost;
        }
    }
}

// The cable's notes of a byte it lost or changed ("A->B drop 06", "B->A flip 15 55"),
// in the ends' terms; any other note as it is.
std::string Decoder::CableNote(const std::string& t) const {
    if (t.size() < 12 || (t.compare(0, 5, "A->B ") != 0 && t.compare(0, 5, "B->A ") != 0)) return t;
    const bool fromOut = t[0] == 'A';
    const std::string whose = fromOut == out_.SenderIsOut ? "the sender's" : "the receiver's";
    if (t.compare(5, 5, "drop ") == 0) return "the cable lost a byte of " + whose + " (" + t.substr(10) + ")";
    if (t.compare(5, 5, "flip ") == 0 && t.size() >= 15) {
        return "the cable changed a byte of " + whose + " (" + t.substr(10, 2) + " to " + t.substr(13) + ")";
    }
    return t;
}

void Decoder::Run() {
    out_.Title = run_.Title;
    out_.Who = run_.Who;
    out_.BytesPerSecond = run_.BytesPerSecond;
    out_.EndUs = run_.EndUs;
    out_.Closed = run_.Closed;
    byteUs_ = run_.BytesPerSecond > 0 ? 1e6 / run_.BytesPerSecond : 0;
    if (run_.Who == TraceRun::Traced::Unknown) {
        // The sender's direction carries the file: the more bytes.
        uint64_t out = 0, in = 0;
        for (const TraceEntry& t : run_.Entries) {
            if (t.What == TraceEntry::Kind::Out) out += t.Bytes.size();
            if (t.What == TraceEntry::Kind::In) in += t.Bytes.size();
        }
        out_.SenderIsOut = out >= in;
    } else {
        out_.SenderIsOut = run_.Who == TraceRun::Traced::Sender;
    }
    // A whole ZMODEM header with a good check anywhere makes the run a ZMODEM one.
    for (int side = 0; side < 2 && out_.Mode != Protocol::Zmodem; ++side) {
        auto scan = std::make_unique<Zmodem::Decoder>();
        for (const TraceEntry& t : run_.Entries) {
            if (t.What == TraceEntry::Kind::Note || (t.What == TraceEntry::Kind::Out) != (side == 0))
                continue;
            for (uint8_t b : t.Bytes) {
                if (Zmodem::DecodeByte(*scan, b) == Zmodem::Event::Header && scan->HeaderGood) {
                    out_.Mode = Protocol::Zmodem;
                    break;
                }
            }
            if (out_.Mode == Protocol::Zmodem) break;
        }
    }
    if (out_.Mode == Protocol::Zmodem) {
        for (auto& z : z_) z = std::make_unique<Zmodem::Decoder>();
    }
    uint64_t lastByteEndUs = 0;
    uint64_t lastEntryUs = 0;
    for (const TraceEntry& t : run_.Entries) {
        if (t.What == TraceEntry::Kind::Note) {
            Event& e = Add(Side::Line, EventKind::Note, t.Us, t.Us);
            e.Text = CableNote(t.Text);
            if (e.Text != t.Text) Fault(t.Us, e.Text);
            continue;
        }
        if (t.Bytes.empty()) continue;
        if (t.Us >= lastByteEndUs + QuietUs) Quiet(lastByteEndUs, t.Us);
        const bool fromOut = t.What == TraceEntry::Kind::Out;
        const Side from = fromOut == out_.SenderIsOut ? Side::Sender : Side::Receiver;
        const bool taken = !fromOut || run_.Who == TraceRun::Traced::Unknown;
        Feed(from, t.Bytes, t.Us, taken, lastEntryUs);
        lastEntryUs = t.Us;
        const uint64_t endUs = taken ? t.Us : wireFreeUs_[static_cast<int>(from)];
        lastByteEndUs = std::max(lastByteEndUs, endUs);
    }
    if (out_.EndUs >= lastByteEndUs + QuietUs) {
        Quiet(lastByteEndUs, out_.EndUs);
    } else {
        FlushAll(true);
    }
    std::stable_sort(out_.Events.begin(), out_.Events.end(),
                     [](const Event& a, const Event& b) { return a.Us < b.Us; });
    ExplainQuiets();
}

}  // namespace

Decoded Decode(const TraceRun& run) {
    Decoded out;
    Decoder d(run, out);
    d.Run();
    return out;
}

}  // namespace explain
