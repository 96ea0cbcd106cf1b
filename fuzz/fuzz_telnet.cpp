// Fuzz target: the telnet client's decoder (platform/host/telnet.h), fed what a server
// could send.
//
// Input:
//   byte 0, flags: bit 0 the COM port option (settings 115200 8N1 asked for); bit 1 the
//     server refuses binary (else it agrees)
//   byte 1: the length n of the free part (what follows, up to the input's end)
//   then n bytes that go to a session as they are: whatever they hold, the session
//     neither fails nor answers more than a negotiation's worth for each byte
//   then data: encoded by one session, and decoded by another that has the same modes,
//     with commands put between the encoded bytes where the data's own bytes ask for
//     them (a NOP, a negotiation of an option the client refuses, a subnegotiation with
//     an IAC in it, a modem-state report): the decoder gives the data back exactly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host/telnet.h"

using platform::host::ComPortSettings;
using platform::host::TelnetSession;

namespace {

std::string Opening(bool comPort, bool refuseBinary) {
    const unsigned char agree[] = {255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3};
    const unsigned char refuse[] = {255, 252, 0, 255, 254, 0, 255, 251, 3, 255, 253, 3};
    std::string s(reinterpret_cast<const char*>(refuseBinary ? refuse : agree), sizeof agree);
    if (comPort) s += std::string("\xff\xfd\x2c", 3);
    return s;
}

// A session in the modes the opening sets, its answers so far cleared.
TelnetSession Settled(bool comPort, bool refuseBinary) {
    ComPortSettings settings;
    if (comPort) {
        settings.baud = 115200;
        settings.dataBits = 8;
        settings.parity = 'N';
        settings.stopBits = 1;
    }
    TelnetSession s(comPort, settings);
    s.Start();
    for (char c : Opening(comPort, refuseBinary)) s.Take(static_cast<uint8_t>(c));
    s.Output().clear();
    return s;
}

const std::string Commands[] = {
    std::string("\xff\xf1", 2),                                   // NOP
    std::string("\xff\xfb\x01", 3),                               // WILL ECHO (refused)
    std::string("\xff\xfa\x18\x01\xff\xff\x0d\x00\xff\xf0", 10),  // SB TERMINAL-TYPE, IAC inside
    std::string("\xff\xfa\x2c\x6b\xb0\xff\xf0", 7),               // NOTIFY-MODEMSTATE
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool comPort = (data[0] & 1) != 0;
    const bool refuseBinary = (data[0] & 2) != 0;
    const size_t freeLength = data[1] < size - 2 ? data[1] : size - 2;
    const uint8_t* free = data + 2;
    const uint8_t* payload = free + freeLength;
    const size_t payloadLength = size - 2 - freeLength;

    {
        TelnetSession s = Settled(comPort, refuseBinary);
        for (size_t i = 0; i < freeLength; ++i) {
            s.Take(free[i]);
            // One negotiation answered (three bytes), or with the COM port option taken
            // its settings and masks once (at most 60 bytes).
            if (s.Output().size() > 3 * (i + 1) + 60) std::abort();
        }
    }

    TelnetSession client = Settled(comPort, refuseBinary);
    TelnetSession reader = Settled(comPort, refuseBinary);
    if (client.binaryOut() != !refuseBinary || reader.binaryIn() != !refuseBinary) std::abort();
    std::string wire;
    for (size_t i = 0; i < payloadLength; ++i) {
        uint8_t encoded[2];
        const size_t n = client.Encode(payload[i], encoded);
        wire.append(reinterpret_cast<const char*>(encoded), n);
        // A data byte whose low bits are all ones asks for a command after it; CR NUL
        // is one piece of data and is not cut.
        if ((payload[i] & 0x1F) == 0x1F) wire += Commands[(payload[i] >> 5) & 3];
    }
    std::string back;
    for (char c : wire) {
        const int b = reader.Take(static_cast<uint8_t>(c));
        if (b >= 0) back += static_cast<char>(b);
    }
    if (back != std::string(reinterpret_cast<const char*>(payload), payloadLength)) std::abort();
    return 0;
}
