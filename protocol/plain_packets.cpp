// The plain modes' packet plan (see plain_packets.h).
#include "protocol/plain_packets.h"

#include <cstdint>

#include "protocol/packet.h"
#include "protocol/send_limits.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"

using namespace sender_parts;

// The plain modes' packets. Block numbers here count 128-byte blocks of the file, as
// every counter and the status window do. With 1K packets a packet carries 8 blocks
// while 1024 bytes or more are left from where it starts, and single blocks after that
// or while 1K packets keep failing (below). One packet is outstanding at a time, and
// the packets are numbered one by one in the order they are first sent, so the number
// and the size of a packet follow from what was acknowledged before it: the packet
// after LastAcked is new, and a packet at or below it repeats the last acknowledged
// one.
namespace {

bool LongPacketAt(int32_t first) {
    const TransferState& t = Transfer;
    const SendState& s = Sending;
    if (!t.Given.LongPackets || t.WindowedMode || s.Plain.ShortFallback) return false;
    return static_cast<int64_t>(first - 1) * BlockSize + Packet::MostData(false) <= s.FileBytes;
}

}  // namespace

int32_t sender_parts::PacketSpan(int32_t first) {
    const SendState& s = Sending;
    if (first <= s.Window.LastAcked && s.Plain.AckedPackets > 0) return s.Plain.LastAckedSpan;
    return LongPacketAt(first) ? MostSlotsPerPacket : 1;
}

int32_t sender_parts::PacketStart(int32_t b) {
    const SendState& s = Sending;
    if (b > s.Window.LastAcked) return s.Window.LastAcked + 1;
    if (b == s.Window.LastAcked && s.Plain.AckedPackets > 0) return s.Plain.LastAckedStart;
    return b;
}

uint8_t sender_parts::PacketNumber(int32_t first) {
    const SendState& s = Sending;
    const int32_t packet = first > s.Window.LastAcked ? s.Plain.AckedPackets + 1 : s.Plain.AckedPackets;
    return static_cast<uint8_t>(packet & 0xFF);
}

void sender_parts::CountPlainAck(int32_t first) {
    SendState& s = Sending;
    const int32_t span = s.Window.LastAcked - first + 1;
    ++s.Plain.AckedPackets;
    s.Plain.LastAckedStart = first;
    s.Plain.LastAckedSpan = span;
    s.Plain.LongFailures = 0;
    // A clean run of 128-byte packets: the line may take 1K ones again.
    if (s.Plain.ShortFallback && span == 1 && ++s.Plain.CleanShortRun >= SendLimits::CleanRunBeforeLong)
        s.Plain.ShortFallback = false;
}

// Called as the packet in flight goes out again: a 1K packet that failed this often is
// sent as 128-byte packets instead (every 1K receiver takes the two sizes mixed), the
// first with the number it had. Any such resend ends a clean run.
void sender_parts::NoteResend(int32_t first) {
    SendState& s = Sending;
    s.Plain.CleanShortRun = 0;
    if (first != s.Window.LastAcked + 1 || s.Timing.LastSpanSent != MostSlotsPerPacket) return;
    if (++s.Plain.LongFailures >= SendLimits::LongFailuresBeforeShort) {
        s.Plain.ShortFallback = true;
        s.Plain.LongFailures = 0;
    }
}
