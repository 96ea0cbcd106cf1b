// The decoder: a trace's bytes read back as the protocol's own events, in time order.
//
// Principles of operation. The two directions are two byte streams, the sender's and
// the receiver's, each read by a small parser that knows what that end sends: the
// sender packets (in the packet layouts of protocol/packet.h, stuffed in windowed mode),
// EOT and CAN; the receiver start signals, replies (with the windowed sequence byte),
// XON, XOFF and CAN. The check values are recomputed with the protocol's CrcUpdate and
// checksum, a YMODEM block 0 is read with ParseBatchHeader, a windowed sequence byte is
// turned into a block with BlockAfter: nothing of the wire format is written twice.
// Bytes that fit nothing are counted as garbage, with their offset in their stream.
// A run that holds a whole ZMODEM header with a good check is read as ZMODEM throughout,
// with the protocol room's ZMODEM decoder (protocol/zmodem/codec.h): headers by name with
// their positions or flags, subpackets with their ends and checks.
//
// The decoder follows the exchange as far as the bytes show it (the blocks sent and
// acknowledged, an EOT waiting for its answer, an XOFF in force, the last thing lost or
// damaged), so that each quiet stretch of a second or more gets an event of its own
// with who was waiting for what. A trace of one end shows the line as that end saw it:
// a sender's trace has every packet whole, a receiver's has them as they arrived.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "explain/trace_run.h"

namespace explain {

enum class Side : uint8_t { Sender, Receiver, Line };

enum class EventKind : uint8_t {
    Note,         // an event of the trace itself (the line opened, a byte the cable dropped)
    StartSignal,  // the receiver's 'W', 'C' or NAK before the packets
    Packet,       // a packet, or what arrived of one
    Ack,
    Nak,
    Xon,
    Xoff,
    Eot,
    Cancel,   // a run of CAN
    Garbage,  // bytes that fit nothing
    Quiet,    // a second or more with nothing on the line either way
    ZHeader,  // a ZMODEM header: Byte its frame type, Block its position where it has one
    ZData,    // a ZMODEM data subpacket: Block its position, Size its data bytes
};

enum class Check : uint8_t {
    Good,
    Bad,        // the CRC or checksum does not match
    Short,      // the packet ended before its check value (bytes lost on the way)
    BadNumber,  // the block number and its complement disagree
};

enum class Protocol : uint8_t { Unknown, Windowed, Crc, Checksum, Zmodem };

// Why the line stood quiet: the causes the summary adds the waits up by.
enum class WaitCause : uint8_t {
    BeforeStart,      // nothing from the receiver yet: the sender waits for a start signal
    StartUnanswered,  // the receiver's start signal has no answer yet
    Reply,            // the sender waits for a reply to what it sent
    AskedFor,         // the receiver asked (NAK, or ACK and wants the next) and waits
    RestOfPacket,     // a packet was cut short and the receiver waits for the rest
    LostPacket,       // a packet arrived without its start and was passed over
    EotAnswer,        // the sender waits for the answer to its EOT
    Xoff,             // the receiver's XOFF holds the sender
    LostReply,        // a reply was lost or came damaged, and both ends waited (what followed shows it)
    AfterEnd,         // the transfer is over (done or cancelled)
    Unknown,
};
inline constexpr int WaitCauses = static_cast<int>(WaitCause::Unknown) + 1;

struct Event {
    uint64_t Us = 0;     // its first byte
    uint64_t EndUs = 0;  // its last byte (a quiet stretch: when something came again)
    Side From = Side::Line;
    EventKind Kind = EventKind::Note;

    // Packet: the block (unwrapped: block 256 follows 255), the data bytes it carries
    // (as its marker says), the check, and whether the sender had sent it before.
    int64_t Block = 0;
    uint16_t Size = 0;
    Check Result = Check::Good;
    bool Again = false;
    bool Header = false;     // a YMODEM block 0
    bool NoStart = false;    // arrived without its SOH (or, windowed, its SYN)
    uint32_t LineBytes = 0;  // on the line, framing and stuffing included

    uint8_t Byte = 0;                      // StartSignal: the signal; Ack, Nak: the reply byte
    int Seq = -1;                          // Ack, Nak in windowed mode: the sequence byte; -1: none
    uint32_t Count = 0;                    // Cancel: the CANs; Garbage: the bytes
    uint64_t Offset = 0;                   // Garbage: where in its stream the first byte was
    WaitCause Cause = WaitCause::Unknown;  // Quiet
    std::string Text;                      // what the event says beyond its kind: a header's file, a
                                           // reply's meaning, a quiet stretch's cause
    std::string Why;                       // a packet sent again: why, as far as what came before shows
};

struct Decoded {
    std::string Title;
    TraceRun::Traced Who = TraceRun::Traced::Unknown;
    bool SenderIsOut = true;  // the sender's bytes are the trace's Out direction
    uint32_t BytesPerSecond = 0;
    uint64_t EndUs = 0;
    bool Closed = false;
    Protocol Mode = Protocol::Unknown;
    bool Ymodem = false;
    bool Done = false;  // the EOT was acknowledged (ZMODEM: ZRINIT answered the ZEOF)
    uint64_t DoneUs = 0;
    bool Cancelled = false;  // two CAN or more ended it
    std::vector<Event> Events;
};

// The quiet that gets a line of its own: a second, as far as a trace knows its times (a
// byte's to the millisecond, an entry gathering the bytes of up to a millisecond), so a
// program's own one-second wait counts whichever way its last millisecond fell.
inline constexpr uint64_t QuietUs = 995'000;

Decoded Decode(const TraceRun& run);

}  // namespace explain
