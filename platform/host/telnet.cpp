// The telnet client's protocol: negotiation, the decoder of the server's bytes, and the
// COM port option's settings and modem state.
#include "platform/host/telnet.h"

#include <cstdlib>
#include <vector>

#include "platform/machine.h"

namespace platform::host {
namespace {

// The order must match the Opt enum, because the sessions use one index for this table and for
// local_ and remote_. Inside TelnetSession the bare names Binary and ComPort are those indexes,
// while Telnet::ComPort is the code on the wire: index 2 stands for code 44.
constexpr uint8_t OptionCode[] = {Telnet::Binary, Telnet::SuppressGoAhead, Telnet::ComPort};

// Empty items are kept: "9600," gives "9600" and "", and an empty text gives one empty item. The
// parser can then reject a stray comma instead of passing over it.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

bool AllDigits(const std::string& s) {
    // Without this an empty item would count as a number, since the loop finds nothing wrong in
    // it.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The RFC's codes for parity and stop bits.
uint8_t ParityCode(char parity) {
    // 'N' takes the default, code 1, and so does a parity that was never set; SendSettings asks
    // for parity only when a format was given.
    switch (parity) {
        case 'O':
            return 2;
        case 'E':
            return 3;
        case 'M':
            return 4;
        case 'S':
            return 5;
        default:
            return 1;
    }
}

// The reverse of ParityCode, used to word a refusal. The letter's position is its code (3 gives
// 'E'), and code 0 or anything above 5 shows as '?'.
char ParityLetter(uint8_t code) {
    static constexpr char Letters[] = "?NOEMS";
    return code < 6 ? Letters[code] : '?';
}

}  // namespace

std::string ComPortSettings::Format() const {
    // dataBits doubles as the mark that a format was asked for; parity and stopBits mean nothing
    // while it is 0.
    if (dataBits == 0) return {};
    return std::string(1, static_cast<char>('0' + dataBits)) + parity + static_cast<char>('0' + stopBits);
}

namespace {

// The speeds a Linux serial port can be set to (termios's own); a server asked for
// another sets whatever its driver makes of it, which may be no speed at all.
constexpr uint32_t PortSpeeds[] = {50,      75,      110,     134,     150,     200,    300,     600,
                                   1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                                   115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                                   1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

bool PortHasSpeed(const std::string& digits) {
    // The highest speed in the table, 4000000, has seven digits, so a longer text is refused
    // before strtoul could meet a number too large for it. Leading zeros count too: "00009600" is
    // refused.
    if (digits.size() > 7) return false;
    const unsigned long baud = std::strtoul(digits.c_str(), nullptr, 10);
    // 0 is not in the table, which lets a baud of 0 keep meaning that no speed was asked for.
    for (uint32_t speed : PortSpeeds) {
        if (speed == baud) return true;
    }
    return false;
}

}  // namespace

std::string ParseComPortSettings(const std::string& text, ComPortSettings& settings) {
    // The settings start afresh and are filled item by item, so after an error they may hold the
    // items before the bad one. They are meant for use only when the returned text is empty.
    settings = {};
    if (text.empty()) return {};
    for (const std::string& item : SplitCommas(text)) {
        // Digits are tried first, so a three-digit item such as 110 is a speed and never reaches
        // the format test.
        if (AllDigits(item)) {
            if (settings.baud != 0) return "one speed (" + item + " is a second)";
            if (!PortHasSpeed(item)) {
                return "a speed a serial port has, such as 9600, 115200 or 921600 (not " + item + ")";
            }
            settings.baud = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
        } else if (item.size() == 3 && item[0] >= '5' && item[0] <= '8' &&
                   std::string("NOEMS").find(item[1]) != std::string::npos &&
                   (item[2] == '1' || item[2] == '2')) {
            // Only a complete format sets dataBits, so a value other than 0 means an earlier item
            // was one.
            if (settings.dataBits != 0) return "one format (" + item + " is a second)";
            // The transfers move whole bytes: a port of fewer data bits would cut every
            // byte's top bit off, and no block would ever pass its check.
            if (item[0] != '8') return "8 data bits, for the 8-bit transfers (8N1, 8E1 ...), not " + item;
            settings.dataBits = static_cast<uint8_t>(item[0] - '0');
            settings.parity = item[1];
            settings.stopBits = static_cast<uint8_t>(item[2] - '0');
        } else if (item == "clocal" && !settings.clocal) {
            // A second clocal fails the condition above and ends in the error branch.
            settings.clocal = true;
        } else {
            return "not a speed, a format such as 8N1, or clocal: \"" + item + "\"";
        }
    }
    return {};
}

TelnetSession::TelnetSession(bool comPort, ComPortSettings settings)
    : comPort_(comPort), settings_(settings), modem_(ModemLine::Cts | ModemLine::Dsr | ModemLine::Dcd) {}

bool TelnetSession::Wanted(int opt, bool local) const {
    // The COM port option is spoken on the client's side only: a server that offers it for itself
    // is refused even when comPort_ is set.
    if (opt == ComPort) return local && comPort_;
    return true;  // BINARY and SUPPRESS-GO-AHEAD, both ways
}

void TelnetSession::Send(uint8_t command, uint8_t option) {
    output_ += static_cast<char>(Telnet::Iac);
    output_ += static_cast<char>(command);
    output_ += static_cast<char>(option);
}

void TelnetSession::SendComPort(uint8_t command, const uint8_t* value, size_t length) {
    output_ += static_cast<char>(Telnet::Iac);
    output_ += static_cast<char>(Telnet::Sb);
    output_ += static_cast<char>(Telnet::ComPort);
    output_ += static_cast<char>(command);
    for (size_t i = 0; i < length; ++i) {
        output_ += static_cast<char>(value[i]);
        // A value byte of 255 must be doubled, or the server would read it as the start of a
        // command. The modem-state mask of SendSettings is such a case: it goes out as 255 250 44
        // 11 255 255 255 240.
        if (value[i] == Telnet::Iac) output_ += static_cast<char>(Telnet::Iac);
    }
    output_ += static_cast<char>(Telnet::Iac);
    output_ += static_cast<char>(Telnet::Se);
}

void TelnetSession::Start() {
    for (int opt = 0; opt < OptCount; ++opt) {
        // Only a side still in state No is asked, so a second call does not repeat a request that
        // is open or already agreed. With the COM port option the first call makes five requests:
        // WILL and DO for codes 0 and 3, and WILL for 44.
        if (Wanted(opt, true) && local_[opt] == Side::No) {
            local_[opt] = Side::Asked;
            Send(Telnet::Will, OptionCode[opt]);
        }
        if (Wanted(opt, false) && remote_[opt] == Side::No) {
            remote_[opt] = Side::Asked;
            Send(Telnet::Do, OptionCode[opt]);
        }
    }
    // local_ begins as No, the same state a refusal leaves. This flag lets ComPortRefused tell the
    // two apart.
    comPortAsked_ = comPort_;
}

void TelnetSession::SendSettings() {
    // Negotiate comes here at every DO for the option, so a repeated DO must not send the settings
    // again.
    if (settingsSent_) return;
    settingsSent_ = true;
    using namespace Telnet::ComPortCommand;
    if (settings_.baud != 0) {
        const uint32_t b = settings_.baud;
        // The speed goes high byte first: 115200 is 0x0001C200, sent as 0, 1, 194, 0.
        const uint8_t value[4] = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                                  static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
        SendComPort(SetBaudRate, value, 4);
        pendingAnswers_ |= 1u << SetBaudRate;
    }
    if (settings_.dataBits != 0) {
        const uint8_t size = settings_.dataBits, parity = ParityCode(settings_.parity),
                      stop = settings_.stopBits;
        SendComPort(SetDataSize, &size, 1);
        SendComPort(SetParity, &parity, 1);
        SendComPort(SetStopSize, &stop, 1);
        // With a speed and a format both asked for, pendingAnswers_ is now 30 (bits 1 to 4). The
        // two masks below set no bit, so Settled does not wait for their answers.
        pendingAnswers_ |= 1u << SetDataSize | 1u << SetParity | 1u << SetStopSize;
    }
    // Every modem line and its changes; no line-state reports (overruns, breaks).
    const uint8_t all = 0xFF, none = 0;
    SendComPort(SetModemStateMask, &all, 1);
    SendComPort(SetLineStateMask, &none, 1);
}

void TelnetSession::RaiseModemControl(bool dtr, bool rts) {
    // Nothing is remembered when the option is not yet taken, so the caller has to call again once
    // it is. After that each line is raised by one command, however often this is called.
    if (!ComPortTaken()) return;
    if (dtr && !dtrRaised_) {
        dtrRaised_ = true;
        SendComPort(Telnet::ComPortCommand::SetControl, &Telnet::ControlDtrOn, 1);
    }
    if (rts && !rtsRaised_) {
        rtsRaised_ = true;
        SendComPort(Telnet::ComPortCommand::SetControl, &Telnet::ControlRtsOn, 1);
    }
}

bool TelnetSession::Settled() const {
    for (int opt = 0; opt < OptCount; ++opt) {
        // A refused option is back at No and counts as answered. When the COM port option is
        // agreed, the same Negotiate call sets the pending bits, so there is no moment between the
        // two at which this returns true too early.
        if (local_[opt] == Side::Asked || remote_[opt] == Side::Asked) return false;
    }
    return pendingAnswers_ == 0;
}

// The option states (RFC 1143's, without a way back from yes, which the client never
// asks for): a request in state no is agreed to or refused; one that confirms the
// client's own request, or repeats a state already in force, is not answered.
void TelnetSession::Negotiate(uint8_t command, uint8_t option) {
    answered_ = true;
    // OptCount stands for an option the client keeps no state for.
    int opt = OptCount;
    for (int i = 0; i < OptCount; ++i) {
        if (OptionCode[i] == option) opt = i;
    }
    // DO and DONT speak of the client's side, WILL and WONT of the server's; the reply uses the
    // opposite pair. A server's WILL for code 1 (ECHO) is answered with DONT 1.
    const bool local = command == Telnet::Do || command == Telnet::Dont;
    const bool on = command == Telnet::Will || command == Telnet::Do;
    const uint8_t agree = local ? Telnet::Will : Telnet::Do;
    const uint8_t refuse = local ? Telnet::Wont : Telnet::Dont;
    if (opt == OptCount || !Wanted(opt, local)) {
        if (on) Send(refuse, option);  // the option stays off; nothing to answer to an off
        return;
    }
    Side& side = local ? local_[opt] : remote_[opt];
    if (on) {
        // From Asked the server's yes is the answer to the client's own request, and replying to
        // it could start a loop.
        if (side == Side::No) Send(agree, option);
        side = Side::Yes;
    } else {
        if (side == Side::Yes) Send(refuse, option);
        side = Side::No;
    }
    // This comes after any WILL above, so the server sees the option agreed before the first
    // subnegotiation that uses it.
    if (opt == ComPort && local && side == Side::Yes) SendSettings();
}

void TelnetSession::TakeComPort(const uint8_t* value, size_t length) {
    if (length < 1 || value[0] < Telnet::ComPortCommand::ServerOffset) return;
    const uint8_t command = static_cast<uint8_t>(value[0] - Telnet::ComPortCommand::ServerOffset);
    // From here length counts the value alone, without the command byte.
    ++value, --length;
    using namespace Telnet::ComPortCommand;
    auto refused = [&](const std::string& got, const std::string& asked) {
        if (!refusals_.empty()) refusals_ += "; ";
        refusals_ += got + ", not " + asked;
    };
    // command can be as high as 155, and a shift by the width of unsigned or more is undefined,
    // hence the test against 32 first. An answer nobody waits for, such as a second one to the
    // same setting, is ignored and cannot add its refusal twice.
    const bool awaited = command < 32 && (pendingAnswers_ & (1u << command)) != 0;
    switch (command) {
        case SetBaudRate:
            // An answer that is too short leaves its bit pending, so Settled stays false.
            if (!awaited || length < 4) return;
            {
                const uint32_t baud = static_cast<uint32_t>(value[0]) << 24 |
                                      static_cast<uint32_t>(value[1]) << 16 |
                                      static_cast<uint32_t>(value[2]) << 8 | value[3];
                if (baud != settings_.baud) {
                    refused(std::to_string(baud) + " baud", std::to_string(settings_.baud));
                }
            }
            break;
        case SetDataSize:
            if (!awaited || length < 1) return;
            if (value[0] != settings_.dataBits) {
                refused(std::to_string(value[0]) + " data bits", std::to_string(settings_.dataBits));
            }
            break;
        case SetParity:
            if (!awaited || length < 1) return;
            if (value[0] != ParityCode(settings_.parity)) {
                refused(std::string("parity ") + ParityLetter(value[0]), std::string(1, settings_.parity));
            }
            break;
        case SetStopSize:
            if (!awaited || length < 1) return;
            if (value[0] != settings_.stopBits) {
                refused(std::to_string(value[0]) + " stop bits", std::to_string(settings_.stopBits));
            }
            break;
        case FlowControlSuspend:
        case FlowControlResume:
            // These arrive as 108 and 109. They are the server's own notices, not answers, so they
            // return without touching pendingAnswers_.
            suspended_ = command == FlowControlSuspend;
            return;
        case NotifyModemState:
            if (length < 1) return;
            // Only the four line levels are kept; the other bits of the notice are dropped.
            modem_ = static_cast<uint8_t>(value[0] &
                                          (ModemLine::Cts | ModemLine::Dsr | ModemLine::Ri | ModemLine::Dcd));
            modemSeen_ = true;
            return;
        default:
            return;
    }
    // Only the four awaited SET answers get here, so the shift is in range. A refused value clears
    // its bit as well, since it is an answer.
    pendingAnswers_ &= ~(1u << command);
}

void TelnetSession::EndSubnegotiation() {
    // sub_[0] is the option code and the COM port command follows it. Subnegotiations of other
    // options, and empty ones, are dropped.
    if (subLength_ >= 1 && sub_[0] == Telnet::ComPort && comPort_) TakeComPort(sub_ + 1, subLength_ - 1);
    subLength_ = 0;
}

// Take returns plain data bytes itself; this gets the rest. Every path leaves state_ ready for the
// next byte, so a read may end anywhere.
int TelnetSession::TakeSlow(uint8_t byte) {
    switch (state_) {
        case State::Data:
        case State::DataCr: {
            const bool afterCr = state_ == State::DataCr;
            state_ = State::Data;
            // The CR was already handed out when it came, so only the NUL has to vanish. Any other
            // byte after a CR is handled as usual, a second CR or an IAC included.
            if (afterCr && byte == 0 && !binaryIn()) return -1;  // CR NUL: the CR alone
            if (byte == Telnet::Iac) {
                state_ = State::Iac;
                return -1;
            }
            if (byte == '\r' && !binaryIn()) state_ = State::DataCr;
            return byte;
        }
        case State::Iac:
            // Data is the state unless a case below sets another, so commands without an operand
            // end here.
            state_ = State::Data;
            switch (byte) {
                case Telnet::Iac:
                    return Telnet::Iac;
                case Telnet::Will:
                case Telnet::Wont:
                case Telnet::Do:
                case Telnet::Dont:
                    command_ = byte;
                    state_ = State::Option;
                    return -1;
                case Telnet::Sb:
                    subLength_ = 0;
                    state_ = State::Sub;
                    return -1;
                default:
                    // NOP, data mark, go ahead and the other commands carry nothing here;
                    // a byte below them is no command at all, and goes with the IAC.
                    return -1;
            }
        case State::Option:
            state_ = State::Data;
            Negotiate(command_, byte);
            return -1;
        case State::Sub:
            if (byte == Telnet::Iac) {
                state_ = State::SubIac;
                return -1;
            }
            break;
        case State::SubIac:
            if (byte == Telnet::Se) {
                state_ = State::Data;
                EndSubnegotiation();
                return -1;
            }
            if (byte != Telnet::Iac) {
                // A command inside a subnegotiation: it ended unterminated there.
                subLength_ = 0;
                state_ = State::Iac;
                return TakeSlow(byte);
            }
            // A doubled IAC is stored below as a single 255, so sub_ holds the value without its
            // escapes.
            state_ = State::Sub;
            break;
    }
    // A byte of a subnegotiation.
    if (subLength_ == sizeof sub_) {
        subLength_ = 0;
        state_ = State::Data;  // it never ended: what follows is data again
        return -1;
    }
    sub_[subLength_++] = byte;
    return -1;
}

}  // namespace platform::host
