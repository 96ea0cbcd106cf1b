// The telnet protocol as a serial line's client speaks it, with the COM port option that
// sets the far port's speed and format and reports its modem lines: what a terminal
// server or a serial-to-network bridge expects on its telnet port. Pure protocol, no
// descriptors: the line's filter (line_telnet.cpp) feeds it the bytes from the server and
// sends what it says to send.
//
// Principles of operation. Data goes in binary mode both ways once the server agrees:
// the client asks for BINARY in both directions and SUPPRESS-GO-AHEAD, and (with the
// COM port option) offers COM-PORT-OPTION; every other option the server asks for or
// offers (ECHO among them: the far device must not get its own bytes back) is refused.
// Each option keeps a state of its own for each side (no, asked, yes) and is answered
// only when that state changes, so the two ends never argue in a loop, and a request
// that comes late (after data, after the start's wait gave up) is answered when it comes.
//
// The server's bytes: IAC IAC is one data byte 0xFF; negotiations, other commands and
// subnegotiations are taken out of the data, whatever read boundary falls inside them
// (the decoder takes one byte at a time and keeps its place). A subnegotiation longer
// than SubnegotiationLimit is a server gone wrong: it is dropped there and the bytes
// after it are data again. IAC before a byte that is no command is dropped with it.
// Where a direction is not (yet) binary, it follows the network virtual terminal: CR NUL
// stands for CR, so the client sends CR as CR NUL and takes CR NUL as CR.
//
// The COM port option: once the server takes it, the client sends the settings asked for
// (speed, data bits, parity, stop bits) and the modem-state mask; the server answers each
// with the value it put in force, and a value other than the one asked is a refusal the
// line reports. NOTIFY-MODEMSTATE gives CTS, DSR, RI and DCD in the bit positions of the
// UART's modem status register; FLOWCONTROL-SUSPEND and -RESUME hold the client's output
// as CTS would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::host {

namespace Telnet {
inline constexpr uint8_t Se = 240;
inline constexpr uint8_t Sb = 250;
inline constexpr uint8_t Will = 251;
inline constexpr uint8_t Wont = 252;
inline constexpr uint8_t Do = 253;
inline constexpr uint8_t Dont = 254;
inline constexpr uint8_t Iac = 255;

inline constexpr uint8_t Binary = 0;
inline constexpr uint8_t Echo = 1;
inline constexpr uint8_t SuppressGoAhead = 3;
inline constexpr uint8_t ComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers with the command + 100.
namespace ComPortCommand {
inline constexpr uint8_t SetBaudRate = 1;
inline constexpr uint8_t SetDataSize = 2;
inline constexpr uint8_t SetParity = 3;
inline constexpr uint8_t SetStopSize = 4;
inline constexpr uint8_t SetControl = 5;
inline constexpr uint8_t NotifyModemState = 7;
inline constexpr uint8_t FlowControlSuspend = 8;
inline constexpr uint8_t FlowControlResume = 9;
inline constexpr uint8_t SetLineStateMask = 10;
inline constexpr uint8_t SetModemStateMask = 11;
inline constexpr uint8_t ServerOffset = 100;
}  // namespace ComPortCommand
// SET-CONTROL values that raise DTR and RTS.
inline constexpr uint8_t ControlDtrOn = 8;
inline constexpr uint8_t ControlRtsOn = 11;

// Longer than any subnegotiation a server sends (a signature text, a COM port answer).
inline constexpr size_t SubnegotiationLimit = 512;
}  // namespace Telnet

// The far port's settings a COM-port line asks for (0: leave as the server has it).
struct ComPortSettings {
    uint32_t baud = 0;
    uint8_t dataBits = 0;  // 5..8
    char parity = 0;       // 'N', 'O', 'E', 'M', 'S'
    uint8_t stopBits = 0;  // 1 or 2
    // The far port's DCD and CTS are not wired: read them as on, as a tty with CLOCAL.
    bool clocal = false;
    // The text of a format, "8N1"; empty when none is asked for.
    std::string Format() const;
};

// Parse the settings after a COM-port line's HOST:PORT: items separated by commas, any
// of a speed (115200, one a serial port has), a format (8N1: 8 data bits, parity N, E,
// O, M or S, stop bits 1 or 2; the 5 to 7 data bits a port also has would cut the
// transfers' bytes) and clocal, each at most once. Empty, or why not.
std::string ParseComPortSettings(const std::string& text, ComPortSettings& settings);

class TelnetSession {
public:
    // comPort: speak the COM port option and ask for settings.
    TelnetSession(bool comPort, ComPortSettings settings);

    // The client's opening requests, into Output().
    void Start();
    // One byte from the server: the data byte it is or completes (0..255), or -1 when it
    // is telnet's own. Answers go to Output().
    int Take(uint8_t byte) {
        if (state_ == State::Data && byte != Telnet::Iac && (byte != '\r' || binaryIn())) return byte;
        return TakeSlow(byte);
    }
    // A data byte for the server, as it goes on the wire (one or two bytes into out).
    size_t Encode(uint8_t byte, uint8_t out[2]) const {
        out[0] = byte;
        if (byte == Telnet::Iac || (byte == '\r' && !binaryOut())) {
            out[1] = byte == Telnet::Iac ? Telnet::Iac : 0;
            return 2;
        }
        return 1;
    }
    // What the client has to send to the server on its own account (negotiation); the
    // caller sends it and clears it.
    std::string& Output() { return output_; }

    // Raise DTR and RTS on the far port (COM port option; they are never lowered: the
    // connection the port was handed may hang on them).
    void RaiseModemControl(bool dtr, bool rts);

    bool binaryIn() const { return remote_[Binary] == Side::Yes; }
    bool binaryOut() const { return local_[Binary] == Side::Yes; }
    // Every request of the client has an answer, and with the COM port option taken,
    // every setting asked for has one too.
    bool Settled() const;
    // The server has answered anything at all.
    bool Answered() const { return answered_; }
    // The COM port option: refused by the server, taken (the server said DO).
    bool ComPortRefused() const { return comPort_ && local_[ComPort] == Side::No && comPortAsked_; }
    bool ComPortTaken() const { return comPort_ && local_[ComPort] == Side::Yes; }
    // Settings the server put in force other than those asked, one phrase each joined by
    // "; " ("9600 baud, not 115200"); empty while there are none.
    const std::string& Refusals() const { return refusals_; }
    // CTS, DSR, RI and DCD as the server last notified them; until it does, CTS, DSR and
    // DCD on.
    uint8_t ModemState() const { return modem_; }
    // The server asked the client to stop sending (FLOWCONTROL-SUSPEND) and has not yet
    // let it go on: its buffer towards the port is full, as a port's CTS down says.
    bool Suspended() const { return suspended_; }
    bool ModemStateSeen() const { return modemSeen_; }

private:
    enum class State { Data, DataCr, Iac, Option, Sub, SubIac };
    enum class Side : uint8_t { No, Asked, Yes };
    // The options the client keeps state for, as indexes.
    enum Opt { Binary, Sga, ComPort, OptCount };

    int TakeSlow(uint8_t byte);
    void Negotiate(uint8_t command, uint8_t option);
    void EndSubnegotiation();
    void TakeComPort(const uint8_t* value, size_t length);
    void Send(uint8_t command, uint8_t option);
    void SendComPort(uint8_t command, const uint8_t* value, size_t length);
    void SendSettings();
    bool Wanted(int opt, bool local) const;

    bool comPort_;
    ComPortSettings settings_;
    State state_ = State::Data;
    uint8_t command_ = 0;
    Side local_[OptCount] = {};
    Side remote_[OptCount] = {};
    bool answered_ = false;
    bool comPortAsked_ = false;
    bool settingsSent_ = false;
    // The COM port answers still to come (bit per SET command number).
    unsigned pendingAnswers_ = 0;
    std::string refusals_;
    uint8_t modem_;
    bool modemSeen_ = false;
    bool suspended_ = false;
    bool dtrRaised_ = false;
    bool rtsRaised_ = false;
    uint8_t sub_[Telnet::SubnegotiationLimit] = {};
    size_t subLength_ = 0;
    std::string output_;
};

}  // namespace platform::host
