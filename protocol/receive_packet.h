// One packet of a receive read and answered up to its acceptance: the block-number pair
// checked against the block expected, the data and check value read, and a packet that
// fails either rejected (NAK, in windowed mode with the block to go on from) with what is
// left of it on the line passed over. The packets in flight behind a NAK are passed over
// without a word. Reads and writes the receiver's state (protocol/receive_state.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/packet.h"

// The most a packet of either mode takes on the line.
inline constexpr int LongestAnyLine = Packet::LongestLine(true) > Packet::LongestLine(false)
                                          ? Packet::LongestLine(true)
                                          : Packet::LongestLine(false);

namespace PacketText {
inline constexpr std::string_view ShortBlock = "Short block error.";
}  // namespace PacketText

// The line's timing as the receive has seen it (ReceiveState's TurnaroundMs, CharMs):
// the wait for each byte inside a packet, in ms.
uint16_t PacketGapMs();
// Waits up to ms pauses of 1 ms for a byte: true when one waits. A cancel key or a lost
// carrier ends the wait.
bool ByteIn(uint16_t ms);
// A reply went out: the time until the next packet starts is the line's turnaround, and
// in the plain modes a quiet second after it is asked again (see ReadWaiting). ack: the
// reply was ACK.
void NoteReply(bool ack);
// A packet's marker has come: the turnaround since the reply, smoothed.
void NoteTurnaround();
uint16_t MsOfTicks(uint32_t ticks);

// The sequence byte of the block expected next.
uint8_t ExpectedSeq();
// Windowed mode: one of the packets in flight when the last NAK went out, passed over
// without a word. False when it is not one of those (no NAK is out, or more packets
// have come than were in flight), and the caller answers it.
bool PassInFlight();
// Windowed mode: NAK and the block the sender is to go on from, which opens a round.
void AskFrom(uint8_t seq);
// CRC and checksum modes: consumes up to most bytes of a packet still going by, until
// the line falls quiet (most: the length of the packet being read).
void ConsumeRest(int most);
void ConsumeRest();
// Answers a rejected packet: text counted and shown as an error, NAK and, in windowed
// mode, the block the sender is to go on from. secondFlush: the rest of the packet may
// still be coming.
void Reject(std::string_view text, uint8_t seq, bool secondFlush);

enum class HeaderResult { Take, Repeat, Batch, Passed };

// The block-number pair, checked against the block expected. Take: the packet is the
// next block; Repeat: it is the last one again; Batch: a YMODEM header; Passed: it has
// been answered or passed over, and its rest shielded.
HeaderResult TakeHeader();
// The data and the check value, the data straight into slot. True when the packet
// arrived whole and its check is right; otherwise it has been answered.
bool TakeBody(const PacketLayout& layout, uint8_t* slot);
