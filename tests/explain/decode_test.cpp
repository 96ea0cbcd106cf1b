// The decoder and the explanation on short traces made here: one case per kind of event
// and per cause of a quiet stretch, each checked in the text a user reads, and the
// summary's parts adding up to the span in every case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "explain/decode.h"
#include "explain/explain.h"
#include "explain/timeline_svg.h"
#include "protocol/batch.h"
#include "protocol/zmodem/codec.h"
#include "tests/protocol/scripted_sender.h"

namespace {

using explain::Decode;
using explain::Decoded;
using explain::EventKind;
using explain::TraceEntry;
using explain::TraceRun;
using explain::WaitCause;
using receiver_test::MakePacket;
using receiver_test::PacketFaults;
using testing_peers::PeerMode;
using Bytes = std::vector<uint8_t>;

// The factor from the milliseconds the traces are written in to the microseconds that
// TraceEntry::Us and EndUs hold; 25 ms becomes 25000.
constexpr uint64_t Ms = 1000;

// A trace as one end writes it: what it sent (Out) and what it took in (In), at times in
// milliseconds.
struct Trace {
    TraceRun run;
    // The default rate of 11520 bytes a second gives a plain 133-byte packet about 11.5 ms on the
    // line. That line time shows up in several expected durations, so a change of the default
    // changes the texts that the cases look for.
    explicit Trace(TraceRun::Traced who, uint32_t rate = 11520) {
        run.Title = who == TraceRun::Traced::Sender ? "kestrel S1 f" : "kestrel R1 f";
        run.Who = who;
        run.BytesPerSecond = rate;
        run.Closed = true;
    }
    // Says which way the sender's bytes go in this trace: Out when the sender is the traced end,
    // In when the receiver is. S and R both go through it, so a case is scripted by who spoke and
    // keeps the same script whichever end wrote the trace.
    bool senderOut() const { return run.Who != TraceRun::Traced::Receiver; }
    // Appends in call order and sorts nothing, so a case has to be scripted in time order; entries
    // with equal times keep the order of their calls. The end of the trace only moves forward
    // here, so a trace without End stops at its latest entry.
    Trace& Add(uint64_t ms, bool out, Bytes b) {
        TraceEntry e;
        e.Us = ms * Ms;
        e.What = out ? TraceEntry::Kind::Out : TraceEntry::Kind::In;
        e.Bytes = std::move(b);
        run.Entries.push_back(std::move(e));
        run.EndUs = std::max(run.EndUs, ms * Ms);
        return *this;
    }
    Trace& S(uint64_t ms, Bytes b) { return Add(ms, senderOut(), std::move(b)); }   // from the sender
    Trace& R(uint64_t ms, Bytes b) { return Add(ms, !senderOut(), std::move(b)); }  // from the receiver
    // Sets the end outright, unlike Add, which only raises it. The time between the last entry and
    // this end belongs to the trace too, and can itself be the quiet stretch a case is about. It
    // has to come last, since a later Add could move the end again.
    Trace& End(uint64_t ms) {
        run.EndUs = ms * Ms;
        return *this;
    }
};

// Repeatable payload: byte i is seed * 31 + i * 7, cut to eight bits. Seed 1 gives 31, 38, 45 and
// so on. Since 7 is odd, 256 bytes in a row hold every byte value once, so the 512 and 1024-byte
// ZMODEM payloads contain the control bytes that need escaping.
Bytes Data(uint8_t seed, size_t n = 128) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return d;
}
// The block number is also the seed of the payload, so a second call with the same number gives
// the same data. A block sent again in a case is therefore a true repeat, and neighbouring blocks
// differ.
Bytes Pkt(PeerMode m, uint8_t n, const PacketFaults& f = {}, size_t size = 128) {
    return MakePacket(m, n, Data(n, size), f);
}
constexpr PeerMode W = PeerMode::Windowed;
constexpr PeerMode C = PeerMode::Crc;
constexpr PeerMode K = PeerMode::Checksum;

// Builds a YMODEM block 0: the name, a zero byte, the length in decimal, and zeros to the end.
// "a.bin" with 1000 takes 5 + 1 + 4 = 10 bytes and leaves 118 zeros. The name, the zero and the
// digits together must fit in 128 bytes, as the writes go straight into the block.
Bytes Header(const std::string& name, int64_t size) {
    Bytes block(128, 0);
    size_t i = 0;
    for (char c : name) block[i++] = static_cast<uint8_t>(c);
    block[i++] = 0;
    for (char c : std::to_string(size)) block[i++] = static_cast<uint8_t>(c);
    return MakePacket(C, 0, block);
}

// ZMODEM's bytes, made by the protocol room's own encoder.
Bytes ZHead(Zmodem::Header h) { return Zmodem::EncodeHeader(h); }
Bytes ZPos(Zmodem::FrameType t, uint32_t pos, Zmodem::HeaderForm form = Zmodem::HeaderForm::Hex) {
    return ZHead(Zmodem::PositionHeader(t, pos, form));
}
// Each call starts with a fresh Escaper, so the bytes of a subpacket do not depend on what was
// encoded before it. The result is longer than n: escapes, the end mark and the check are added,
// which matters where a case cuts or damages it by index.
Bytes ZSub(size_t n, Zmodem::SubpacketEnd end, uint8_t seed = 1) {
    Zmodem::Escaper esc;
    return Zmodem::EncodeSubpacket(Data(seed, n), end, true, esc);
}
Bytes ZInit() {
    return ZHead(Zmodem::InitHeader(Zmodem::Caps::CANFDX | Zmodem::Caps::CANOVIO | Zmodem::Caps::CANFC32));
}
// Joins frames into one buffer so that they enter the trace as a single entry with one time. The
// decoder then has to find the borders between header and subpacket itself.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
constexpr auto B32 = Zmodem::HeaderForm::Binary32;
using ZT = Zmodem::FrameType;
using ZE = Zmodem::SubpacketEnd;

// One script with the texts expected from it. make returns a Trace by value, and the lambdas'
// deduced return type is Trace even where the chain ends in a Trace&, so the result is copied out
// before the temporary or local it refers to is gone.
struct Case {
    const char* name;
    std::function<Trace()> make;
    std::vector<std::string> lines;  // texts the explanation must hold
    // With -1 the test checks neither the number nor the cause of quiet stretches, so a case may
    // contain one without saying so, as the long gap after the lone CAN does not need a cause
    // here. A value of 0 or more demands exactly one stretch, with that cause.
    int quietCause = -1;             // the cause of the one quiet stretch, when it has one
};

const std::vector<Case>& Cases() {
    using T = TraceRun::Traced;
    static const std::vector<Case> cases = {
        {"start signals",
         [] { return Trace(T::Receiver).R(0, {'W'}).R(500, {'C'}).R(900, {Ctl::NAK}).End(950); },
         {"receiver  'W': start signal for the windowed protocol",
          "receiver  'C': start signal for XMODEM-CRC", "receiver  NAK: start signal for checksum XMODEM"}},
        {"windowed packets, their ACKs, a NAK and the block sent again",
         [] {
             // Block 2 arrives damaged first and is still expected as "new", because no copy of it
             // came before; the good copy at 40 ms is the one "sent again". New or again depends
             // on what was sent earlier, not on whether it arrived whole.
             Trace t(T::Receiver);
             t.R(0, {'W'}).S(10, Pkt(W, 1)).S(22, Pkt(W, 2, {.badCheck = true})).R(23, {Ctl::ACK, 1});
             t.R(35, {Ctl::NAK, 2}).S(40, Pkt(W, 2)).R(52, {Ctl::ACK, 2});
             return t.End(60);
         },
         {"sender    block 1, 128 bytes, CRC good, new", "sender    block 2, 128 bytes, CRC bad, new",
          "receiver  ACK 1: block 1", "receiver  NAK 2: asks for block 2",
          "sender    block 2, 128 bytes, CRC good, sent again", "receiver  ACK 2: block 2",
          "Protocol: the windowed protocol"}},
        {"plain CRC and checksum packets",
         [] { return Trace(T::Receiver).R(0, {Ctl::NAK}).S(10, Pkt(K, 1)).R(30, {Ctl::ACK}).End(40); },
         {"block 1, 128 bytes, checksum good, new", "receiver  ACK: block 1",
          "Protocol: XMODEM with the checksum"}},
        {"a 1K packet",
         [] { return Trace(T::Sender).R(0, {'C'}).S(10, Pkt(C, 1, {}, 1024)).R(120, {Ctl::ACK}).End(130); },
         {"sender    block 1, 1024 bytes, CRC good, new"}},
        {"a YMODEM header and the 'C' for its file",
         [] {
             // The same byte 'C' means two things here: at 0 ms it starts the session, and at 31
             // ms, after the header's ACK, it asks for the file's data. Only what came before
             // tells them apart.
             return Trace(T::Sender)
                 .R(0, {'C'})
                 .S(10, Header("a.bin", 1000))
                 .R(30, {Ctl::ACK})
                 .R(31, {'C'})
                 .End(40);
         },
         {"header (block 0), 128 bytes, CRC good, new: file \"a.bin\", 1000 bytes",
          "ACK: the header accepted", "'C': start signal for the file after its header",
          "Protocol: YMODEM (CRC-16)"}},
        {"XOFF and XON",
         [] {
             return Trace(T::Sender)
                 .R(0, {'W'})
                 .S(10, Pkt(W, 1))
                 .R(20, {Ctl::XOFF})
                 .R(300, {Ctl::XON})
                 .End(310);
         },
         {"receiver  XOFF: hold", "receiver  XON: go on"}},
        {"EOT and its answers",
         [] {
             Trace t(T::Sender);
             // The first EOT is answered with NAK, which must be read as a request to repeat the
             // EOT and not as a complaint about block 1. Only the ACK to the second EOT makes the
             // file count as arrived.
             t.R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {Ctl::ACK}).S(30, {Ctl::EOT}).R(40, {Ctl::NAK});
             return t.S(300, {Ctl::EOT}).R(310, {Ctl::ACK}).End(320);
         },
         {"sender    EOT: end of file", "receiver  NAK: the answer to the first EOT: send it again",
          "sender    EOT again", "receiver  ACK: end of file accepted", "The file arrived whole"}},
        {"a CAN sequence, and a lone CAN",
         [] {
             // One CAN followed 2.49 s later by an ordinary byte must not count as a cancel, while
             // six together must. Both are in one trace, from opposite ends, so the decoder has to
             // keep the two directions apart.
             return Trace(T::Sender)
                 .R(0, {'C'})
                 .S(10, {Ctl::CAN})
                 .S(2500, {'x'})
                 .R(2600, Bytes(6, Ctl::CAN))
                 .End(2700);
         },
         {"sender    1 CAN: a lone CAN: no cancel", "receiver  6 CAN: cancel",
          "The transfer was cancelled."}},
        {"garbage with its offset",
         [] {
             // The garbage is expected at offset 0 although the receiver's 'C' came earlier,
             // because offsets count within one direction's stream. The good packet after it shows
             // that the decoder finds its footing again.
             return Trace(T::Receiver).R(0, {'C'}).S(10, {'a', 'b', 'c'}).S(20, Pkt(C, 1)).End(40);
         },
         {"sender    garbage, 3 bytes at offset 0 of its stream: 61 62 63",
          "sender    block 1, 128 bytes, CRC good, new"}},
        {"a packet whose SOH was lost",
         [] {
             Bytes p = Pkt(C, 2);
             // Without the first byte the packet begins with its block number, so it has to be
             // recognised from the rest. Block 1 goes before it intact, which makes 2 the number
             // to expect next.
             p.erase(p.begin());
             return Trace(T::Receiver).R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {Ctl::ACK}).S(30, p).End(50);
         },
         {"sender    block 2, 128 bytes, CRC good, without its SOH, new"}},
        {"a packet cut short by the receiver's NAK (plain) and by the next SYN (windowed)",
         [] {
             Trace t(T::Receiver);
             // Only 100 bytes of the first copy are kept, and the whole packet follows as the next
             // entry. The cut copy still counts as the first sending, so the whole one is "sent
             // again". The expected text stops at the opening bracket and leaves the detail after
             // it unchecked.
             t.R(0, {'W'}).S(10, Pkt(W, 1, {.keepLineBytes = 100})).S(20, Pkt(W, 1)).R(35, {Ctl::ACK, 1});
             return t.End(40);
         },
         {"sender    block 1, 128 bytes, cut short (", "sender    block 1, 128 bytes, CRC good, sent again"}},
        {"a windowed ACK lost, its sequence byte alone, and the sender asking again",
         [] {
             Trace t(T::Sender);
             // The second ACK has lost its ACK byte and only its sequence byte 2 is left. It sits
             // at offset 3 of the receiver's stream: one byte for 'W' and two for the first ACK
             // come before it.
             t.R(0, {'W'}).S(10, Pkt(W, 1)).S(22, Pkt(W, 2)).R(25, {Ctl::ACK, 1}).R(37, {2});
             // Block 2 first went out at 22 ms and goes again at 700 ms, which is the 0.678 s in
             // the expected text. The repeat at 712 ms follows so closely that it must not change
             // that figure.
             return t.S(700, Pkt(W, 2)).S(712, Pkt(W, 2)).R(715, {Ctl::NAK, 3}).End(720);
         },
         {"receiver  garbage, 1 byte at offset 3 of its stream: 02 (a sequence byte alone: its ACK or NAK "
          "lost on "
          "the way?)",
          "sender    block 2, 128 bytes, CRC good, sent again (asking again: no reply for a while, so the "
          "oldest "
          "block not known to be held goes again, 0.678 s after it was first sent)",
          "receiver  NAK 3: asks for block 3"}},
        {"a damaged NAK, as the sender saw it",
         [] { return Trace(T::Sender).R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {0x17}).End(30); },
         {"receiver  garbage, 1 byte at offset 1 of its stream: 17 (one bit from NAK: a damaged NAK?)"}},

        {"a ZMODEM session",
         [] {
             Zmodem::FileInfo info;
             info.Name = "a.bin";
             info.Length = 2048;
             Zmodem::Escaper esc;
             const Bytes fileInfo =
                 Zmodem::EncodeSubpacket(Zmodem::BuildFileInfo(info), ZE::ZCRCW, true, esc);
             Trace t(T::Sender);
             t.S(0, Cat({{'r', 'z', '\r'}, ZHead(Zmodem::FlagsHeader(ZT::ZRQINIT, 0))})).R(20, ZInit());
             t.S(30, Cat({ZHead(Zmodem::FlagsHeader(ZT::ZFILE, Zmodem::ZCBIN, 0, 0, 0, B32)), fileInfo}));
             // Only the first subpacket travels with a ZDATA header. The second, sent on its own
             // at 150 ms, gets its position 1024 from the length of the one before, and ZEOF's
             // 2048 is the sum of both.
             t.R(40, ZPos(ZT::ZRPOS, 0)).S(50, Cat({ZPos(ZT::ZDATA, 0, B32), ZSub(1024, ZE::ZCRCG)}));
             // This ZRINIT has the same bytes as the one at 20 ms, but after ZEOF it means that
             // the file is in. Its entry is stamped 260 ms and the text says 0.258 s: a received
             // entry is timed at its arrival, and the header's twenty or so bytes took nearly 2 ms
             // on the line.
             t.S(150, ZSub(1024, ZE::ZCRCE, 2)).S(250, ZPos(ZT::ZEOF, 2048, B32)).R(260, ZInit());
             t.S(270, ZHead(Zmodem::FlagsHeader(ZT::ZFIN, 0)))
                 .R(280, ZHead(Zmodem::FlagsHeader(ZT::ZFIN, 0)));
             return t.S(290, {'O', 'O'}).End(300);
         },
         {"Protocol: ZMODEM",
          "sender    garbage, 3 bytes at offset 0 of its stream: 72 7a 0d (\"rz\\r\", the command that "
          "starts a "
          "receiver at a shell)",
          "sender    ZRQINIT (hex)", "receiver  ZRINIT CANFDX CANOVIO CANFC32, buffer 0 (hex)",
          "sender    ZFILE binary (binary, CRC-32)",
          "ZFILE's information, 13 bytes, ZCRCW (the frame ends, ZACK asked for): file \"a.bin\", 2048 bytes",
          "receiver  ZRPOS send from 0 (hex)", "sender    ZDATA data from 0 (binary, CRC-32)",
          "sender    subpacket at 0, 1024 bytes, ZCRCG (more follows), new",
          "sender    subpacket at 1024, 1024 bytes, ZCRCE (the frame ends), new",
          "sender    ZEOF the file ends at 2048 (binary, CRC-32)",
          "buffer 0: the file is in, ready for the next", "receiver  ZFIN (hex)",
          "sender    \"OO\": over and out",
          "The file arrived whole: the receiver's ZRINIT answered its ZEOF at 0.258 s."}},
        {"a ZMODEM batch: the second file's data counts from its own start, new",
         [] {
             Zmodem::Escaper esc;
             const auto zfile = [&](const char* name, int64_t length) {
                 Zmodem::FileInfo info;
                 info.Name = name;
                 info.Length = length;
                 return Cat({ZHead(Zmodem::FlagsHeader(ZT::ZFILE, Zmodem::ZCBIN, 0, 0, 0, B32)),
                             Zmodem::EncodeSubpacket(Zmodem::BuildFileInfo(info), ZE::ZCRCW, true, esc)});
             };
             Trace t(T::Receiver);
             t.R(0, ZInit()).S(10, zfile("a", 1024)).R(20, ZPos(ZT::ZRPOS, 0));
             t.S(30, Cat({ZPos(ZT::ZDATA, 0, B32), ZSub(1024, ZE::ZCRCE)})).S(130, ZPos(ZT::ZEOF, 1024, B32));
             // The second file begins at position 0 again, where the first file already had data.
             // The decoder has to forget the first file's positions at the new ZFILE, or these 512
             // bytes would count as sent again and the total of 1024 + 512 = 1536 new bytes would
             // be wrong.
             t.R(140, ZInit()).S(150, zfile("b", 512)).R(160, ZPos(ZT::ZRPOS, 0));
             t.S(170, Cat({ZPos(ZT::ZDATA, 0, B32), ZSub(512, ZE::ZCRCE)})).S(230, ZPos(ZT::ZEOF, 512, B32));
             return t.R(240, ZInit()).End(250);
         },
         {"sender    subpacket at 0, 512 bytes, ZCRCE (the frame ends), new",
          "1536 bytes of data in 2 subpackets", "0 subpackets, 0 bytes on the line"}},
        {"a ZRPOS sends the ZMODEM sender back, the subpacket it was sending cut off",
         [] {
             Bytes part = ZSub(1024, ZE::ZCRCG, 2);
             // Keeps the first 300 bytes as they stand on the line, which ends the subpacket in
             // mid-data. How many payload bytes that makes depends on the escapes, so the expected
             // text gives the position 1024 but no length.
             part.resize(300);
             Trace t(T::Sender);
             t.R(0, ZInit()).S(10, Cat({ZPos(ZT::ZDATA, 0, B32), ZSub(1024, ZE::ZCRCG)})).S(110, part);
             // Position 0 is asked for a second time after data from there has gone out, so this
             // ZRPOS is a step back and not a start. The subpacket after the new ZDATA repeats the
             // first one's range and must be "sent again".
             t.R(120, ZPos(ZT::ZRPOS, 0)).S(130, Cat({ZPos(ZT::ZDATA, 0, B32), ZSub(1024, ZE::ZCRCG)}));
             return t.End(240);
         },
         {"receiver  ZRPOS send from 0 again: 1024 bytes from there had gone out in the 0.107 s since it was "
          "sent",
          "sender    subpacket at 1024, ", "cut off: the sender went back at the receiver's ZRPOS, new",
          "sender    ZDATA data from 0, going back (binary, CRC-32)",
          "sender    subpacket at 0, 1024 bytes, ZCRCG (more follows), sent again"}},
        {"a ZMODEM subpacket damaged, as the receiver saw it",
         [] {
             Bytes bad = ZSub(1024, ZE::ZCRCG);
             // Flips one bit of an encoded byte in the middle of the subpacket, so the check no
             // longer fits. The undamaged subpacket behind it is expected as garbage, since after
             // the damage nothing is taken as data until a new header gives a position.
             bad[500] ^= 0x20;
             Trace t(T::Receiver);
             t.R(0, ZInit()).S(10, Cat({ZPos(ZT::ZDATA, 0, B32), bad, ZSub(1024, ZE::ZCRCG, 2)}));
             return t.R(200, ZPos(ZT::ZRPOS, 0)).End(210);
         },
         {"sender    subpacket at 0, ", "damaged: CRC-32 bad", "sender    garbage, "}},

        // The quiet stretches, one for each cause.
        {"the ZMODEM sender waits for ZRINIT",
         [] {
             const Bytes rq = ZHead(Zmodem::FlagsHeader(ZT::ZRQINIT, 0));
             return Trace(T::Sender).S(0, rq).S(2000, rq).End(2010);
         },
         {"the sender waits for the receiver's ZRINIT"},
         int(WaitCause::BeforeStart)},
        {"the ZMODEM receiver waits for the data it asked for",
         [] {
             Trace t(T::Receiver);
             t.R(0, ZInit())
                 .S(10, Cat({ZPos(ZT::ZDATA, 0, B32), ZSub(512, ZE::ZCRCE)}))
                 .R(60, ZPos(ZT::ZRPOS, 512));
             return t.S(3060, Cat({ZPos(ZT::ZDATA, 512, B32), ZSub(512, ZE::ZCRCE)})).End(3100);
         },
         {"the receiver asked for the data from its ZRPOS and waits for it"},
         int(WaitCause::AskedFor)},
        {"the sender waits for a start signal",
         [] { return Trace(T::Sender).R(1500, {'W'}).S(1510, Pkt(W, 1)).End(1530); },
         {"quiet for 1.500 s (to 1.500): nothing from the receiver yet: the sender waits for a start signal"},
         int(WaitCause::BeforeStart)},
        {"a start signal unanswered",
         [] { return Trace(T::Receiver).R(0, {'W'}).R(12000, {'W'}).End(12010); },
         {"quiet for 12.000 s (to 12.000): the receiver waits for an answer to 'W' (the windowed offer); it "
          "ended "
          "when the receiver sent its start signal"},
         int(WaitCause::StartUnanswered)},
        {"the sender waits for a reply",
         [] { return Trace(T::Sender).R(0, {'C'}).S(10, Pkt(C, 1)).S(3000, Pkt(C, 1)).End(3020); },
         {"the sender waits for the reply to block 1; it ended when the sender sent block 1 again"},
         int(WaitCause::Reply)},
        {"a lost NAK: the receiver waits for the block it asked for",
         [] {
             Trace t(T::Receiver);
             // The trace is the receiver's, so it shows the NAK going out but not that it was
             // lost. That has to be concluded from block 1 coming only 10 s later. The damaged
             // copy is placed at 0.000 s because its line time of about 11.5 ms reaches back past
             // the start of the trace.
             t.R(0, {'C'}).S(10, Pkt(C, 1, {.badCheck = true})).R(25, {Ctl::NAK}).S(10025, Pkt(C, 1));
             return t.End(10040);
         },
         {"the receiver asked for block 1 with NAK and waits for it; the last trouble on the line: block 1 "
          "damaged (CRC bad) at 0.000 s; it ended when the sender sent block 1 again after its own wait: the "
          "NAK had not reached it whole"},
         int(WaitCause::LostReply)},
        {"a lost last ACK",
         [] {
             Trace t(T::Receiver);
             // A block that was acknowledged and comes again shows that the ACK did not get
             // through. The expected 10.014 s is 10.025 s less the packet's line time of about
             // 11.5 ms, counted from 0, where the first copy's start is held.
             t.R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {Ctl::ACK}).S(10025, Pkt(C, 1)).R(10040, {Ctl::ACK});
             return t.End(10050);
         },
         {"the receiver acknowledged block 1 and waits for the next packet or EOT; it ended when the sender "
          "sent block 1 again after its own wait: the ACK of block 1 had not reached it",
          "sender    block 1, 128 bytes, CRC good, sent again (after a quiet stretch: the sender's own wait "
          "ran out, "
          "10.014 s after it was first sent; the ACK of block 1 had not reached the sender)"},
         int(WaitCause::LostReply)},
        {"the rest of a packet cut short",
         [] { return Trace(T::Receiver).R(0, {'W'}).S(10, Pkt(W, 1, {.keepLineBytes = 60})).End(2000); },
         {"the receiver waits for the rest of block 1, cut short on the way"},
         int(WaitCause::RestOfPacket)},
        {"a packet that lost its start",
         [] {
             Bytes p = Pkt(C, 2);
             p.erase(p.begin());
             Trace t(T::Receiver);
             // The shortened block 2 is followed by nothing until the receiver's NAK at 5 s. The
             // wait must be put down to the packet passed over, not to a lost ACK, although an ACK
             // was the last thing the receiver sent before it.
             t.R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {Ctl::ACK}).S(30, p).R(5000, {Ctl::NAK});
             return t.End(5010);
         },
         {"a packet arrived without its start and was passed over", "block 2 without its SOH",
          "it ended when the receiver gave up waiting and answered with NAK"},
         int(WaitCause::LostPacket)},
        {"the answer to EOT",
         [] {
             Trace t(T::Sender);
             t.R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {Ctl::ACK}).S(30, {Ctl::EOT}).S(2030, {Ctl::EOT});
             return t.R(2040, {Ctl::ACK}).End(2050);
         },
         {"the sender waits for the answer to its EOT; it ended when the sender sent EOT again"},
         int(WaitCause::EotAnswer)},
        {"held by XOFF",
         [] {
             return Trace(T::Sender)
                 .R(0, {'W'})
                 .S(10, Pkt(W, 1))
                 .R(20, {Ctl::XOFF})
                 .R(2020, {Ctl::XON})
                 .End(2030);
         },
         {"the receiver's XOFF holds the sender"},
         int(WaitCause::Xoff)},
        {"after the end",
         [] {
             Trace t(T::Sender);
             // Nothing follows the ACK of EOT at 40 ms, so this stretch exists only because the
             // trace ends at 1500 ms.
             t.R(0, {'C'}).S(10, Pkt(C, 1)).R(25, {Ctl::ACK}).S(30, {Ctl::EOT}).R(40, {Ctl::ACK});
             return t.End(1500);
         },
         {"after the end of the file"},
         int(WaitCause::AfterEnd)},
    };
    return cases;
}

TEST(Explain, EachEventAndCauseInTheUsersWords) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(c.make().run);
        const std::string text = explain::ExplainText(d);
        // Looks for each text anywhere in the explanation, so the order of the events is not
        // checked, and an expected text may be just the beginning of a line.
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        int quiets = 0;
        for (const explain::Event& e : d.Events) {
            if (e.Kind != EventKind::Quiet) continue;
            ++quiets;
            if (c.quietCause >= 0) {
                EXPECT_EQ(int(e.Cause), c.quietCause) << e.Text;
            }
        }
        // The loop above passes when there is no quiet stretch at all, so the count is needed to
        // prove that the expected one was found and that the decoder did not split it.
        if (c.quietCause >= 0) {
            EXPECT_EQ(quiets, 1) << text;
        }

        // Every moment of the span in exactly one part, every wait under one cause.
        const explain::Summary s = explain::Summarize(d);
        uint64_t parts = 0, waits = 0;
        for (uint64_t p : s.PartUs) parts += p;
        for (uint64_t w : s.WaitUs) waits += w;
        EXPECT_EQ(parts, s.SpanUs);
        // Time after the end of the file has its own cause but is not part of the Wait share, so
        // it is taken off before the two are compared. The sums are whole microseconds and must
        // match exactly.
        EXPECT_EQ(waits - s.WaitUs[int(WaitCause::AfterEnd)], s.PartUs[int(explain::Part::Wait)]);
    }
}

// A windowed run with a block sent again: the summary counts it apart from the new ones,
// with its line bytes, and the new payload's share comes from the line time of the new
// packets at the trace's speed.
TEST(Explain, SummarySeparatesNewPayloadFromWhatWasSentAgain) {
    Trace t(TraceRun::Traced::Sender, 1152);
    t.R(0, {'W'});
    uint64_t at = 10;
    // At 1152 bytes a second 134 bytes take about 116 ms, so a step of 120 ms lets each packet
    // leave the line before the next one starts. The four go out at 10, 130, 250 and 370 ms, and
    // at ends at 490.
    for (uint8_t b = 1; b <= 4; ++b, at += 120) t.S(at, Pkt(W, b));
    // The NAK for block 3 sends the sender back, so block 4 goes again as well and two packets
    // count as repeats. The closing ACK carries 0 for block 4, as the sequence byte is the block
    // number's low two bits: 4 & 3 = 0.
    t.R(at, {Ctl::NAK, 3}).S(at + 10, Pkt(W, 3)).S(at + 130, Pkt(W, 4)).R(at + 250, {Ctl::ACK, 0});
    t.S(at + 260, {Ctl::EOT})
        .R(at + 270, {Ctl::NAK})
        .S(at + 520, {Ctl::EOT})
        .R(at + 530, {Ctl::ACK})
        .End(at + 600);
    const Decoded d = Decode(t.run);
    const explain::Summary s = explain::Summarize(d);
    EXPECT_EQ(s.NewPackets, 4u);
    EXPECT_EQ(s.NewData, 512u);
    EXPECT_EQ(s.AgainPackets, 2u);
    // A lower bound, because escaping can add to the 134 bytes of a packet on the line. The check
    // of the new packets' time below allows 12 bytes a packet for the same reason: about 465 ms,
    // give or take 42.
    EXPECT_GE(s.AgainLineBytes, 2u * 134);
    // Each new packet holds the line for its bytes at 1152 bytes a second.
    EXPECT_NEAR(double(s.PartUs[int(explain::Part::New)]), 4 * 134 * 1e6 / 1152, 4 * 12 * 1e6 / 1152);
    EXPECT_TRUE(d.Done);
    // 512 bytes from the first packet (10 ms) to the EOT accepted (1020 ms).
    EXPECT_NE(explain::ExplainText(d).find("1.010 s): 507 bytes/s, 0.44 of the line"), std::string::npos)
        << explain::ExplainText(d);
}

}  // namespace

namespace {

// Counts by searching again one character after each match, so matches that overlap would count
// separately.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The picture: a quiet stretch shaded with its length and cause, the title's text
// escaped, and a long transfer gathered into columns: its elements do not grow with its
// packets.
TEST(ExplainPicture, ShowsTheWaitsAndStaysSmallForALongTransfer) {
    Trace t(TraceRun::Traced::Sender);
    // Contains all three of <, & and >. The test wants the escaped form present and the raw form
    // absent everywhere, since the title may be written in more than one place in the picture.
    t.run.Title = "kestrel S1 <a&b>.bin";
    t.R(0, {'C'}).S(10, Pkt(C, 1)).S(3010, Pkt(C, 1)).R(3030, {Ctl::ACK}).End(3040);
    const std::string svg = explain::TimelineSvg(Decode(t.run));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find("kestrel S1 &lt;a&amp;b&gt;.bin"), std::string::npos);
    EXPECT_EQ(svg.find("<a&b>"), std::string::npos);
    EXPECT_NE(svg.find("3.0 s: the sender waiting for a reply"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>quiet 3.0 s: the sender waits for the reply to block 1"), std::string::npos);

    // 20000 windowed packets, one in twenty sent again after a NAK.
    Trace big(TraceRun::Traced::Sender, 0);
    big.R(0, {'W'});
    uint64_t at = 1;
    // The counter is an int because the block number on the line is one byte and wraps every 256
    // packets. The decoder has to carry the count across some 78 wraps for the 20000 new packets
    // to come out right.
    for (int b = 1; b <= 20000; ++b, ++at) {
        big.S(at, Pkt(W, static_cast<uint8_t>(b)));
        if (b % 20 == 0) {
            // The NAK, the repeat and the ACK below share the packet's millisecond, so only their
            // order in the trace tells the decoder which came first. With one repeat in twenty
            // there are 1000 of them, and none may add to the count of new packets.
            big.R(at, {Ctl::NAK, static_cast<uint8_t>(b & 3)}).S(at, Pkt(W, static_cast<uint8_t>(b)));
        }
        big.R(at, {Ctl::ACK, static_cast<uint8_t>(b & 3)});
    }
    const Decoded d = Decode(big.End(at).run);
    EXPECT_EQ(explain::Summarize(d).NewPackets, 20000u);
    const std::string large = explain::TimelineSvg(d);
    // Drawn one by one, the 21000 packets alone would need far more rectangles than this limit, so
    // passing it takes gathering them into columns.
    EXPECT_LT(Occurrences(large, "<rect"), 3000u);
    // This and the next check look for the fill colours themselves, so a change of the picture's
    // palette has to be made here too. They make sure that the rare events are not swallowed when
    // packets are gathered.
    EXPECT_NE(large.find("#f0a030"), std::string::npos) << "the packets sent again show";
    EXPECT_NE(large.find("#b2182b"), std::string::npos) << "the NAKs show";
}

}  // namespace
