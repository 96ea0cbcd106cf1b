// A serial port behind a telnet server (telnet:HOST:PORT): a terminal server's port, a
// serial-to-network bridge, an emulator's COM port offered by telnet; and with the COM
// port option (rfc2217:HOST:PORT,115200,8N1) the far port's speed and format set from
// here and its modem lines seen here. The connection is the TCP kind's; the telnet
// protocol (telnet.h) is a filter in front of the line, so the program sees only the
// port's data.
//
// Opening connects, sends the client's requests and waits up to TelnetAnswerUs for the
// answers (and with the COM port option for the answers to the settings and the first
// report of the modem lines, and, when the server sends data, until it pauses). Bytes of
// data that come meanwhile arrive before the program has the port, where taking the port
// over would throw them away: they are dropped, and only quoted when the server closes
// the connection (ser2net says why it turns a client away). A plain telnet server that does not answer is said once on standard error
// and the line goes on, in the network virtual terminal's form until the server agrees
// to binary; a COM port server that does not answer, refuses the option or a setting
// makes the line unusable, with the reason, as a device that cannot be opened does.
//
// Afterwards every byte from the server passes through the decoder as the program takes
// it: what the server says on its own account (late negotiation, modem-state reports) is
// answered then, and at the line's Service while the program takes nothing. The carrier:
// while connected, and with the COM port option the far port's DCD as the server reports
// it (CTS too), unless the wiring says clocal; a server that suspends the client's output
// holds CTS down until it resumes it. A dropped connection is a lost carrier.
#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "platform/host/line_kinds.h"
#include "platform/host/telnet.h"
#include "platform/timing.h"

namespace platform::host {
namespace {

class TelnetFilter : public LineWrapper {
public:
    TelnetFilter(HostLine& line, bool comPort, ComPortSettings settings)
        : LineWrapper(line),
          line_(line),
          comPort_(comPort),
          settings_(settings),
          session_(comPort, settings) {}

    void Open() override;
    void Service(uint64_t nowUs) override {
        line_.Service(nowUs);
        if (held_ < 0) held_ = Pull();
    }

    int Receive() override {
        const int byte = held_ >= 0 ? held_ : Pull();
        held_ = -1;
        if (byte >= 0 && expect_ > 0) {
            --expect_;
            if (!line_.HasInput()) line_.ExpectInput(expect_);
        }
        return byte;
    }
    bool HasInput() override {
        if (held_ < 0) held_ = Pull();
        return held_ >= 0;
    }
    // The port's take-over: what has arrived goes through the decoder and its data is
    // dropped, so that the server's requests in it are still answered and a command cut
    // by the last read keeps its place.
    void DiscardInput() override {
        held_ = -1;
        for (int i = 0; i < LineBuffer::DiscardReads; ++i) {
            while (line_.HasInput()) session_.Take(static_cast<uint8_t>(line_.Receive()));
            SendOutput();
            line_.NoteReadable(false);
            line_.Service(MonotonicUs());
            if (!line_.HasInput()) break;
        }
    }
    void Transmit(uint8_t byte) override {
        uint8_t wire[2];
        const size_t n = session_.Encode(byte, wire);
        for (size_t i = 0; i < n; ++i) line_.Transmit(wire[i]);
    }

    uint8_t ModemLines() override {
        const uint8_t lines = line_.ModemLines();  // none once the connection is gone
        if (!comPort_ || (lines & ModemLine::Dcd) == 0) return lines;
        const uint8_t far = settings_.clocal ? lines : session_.ModemState();
        return session_.Suspended() ? static_cast<uint8_t>(far & ~ModemLine::Cts) : far;
    }
    void SetModemControl(bool dtr, bool rts) override {
        session_.RaiseModemControl(dtr, rts);
        SendOutput();
    }
    // The program counts the bytes it takes; the line counts those it reads, commands
    // and doubled IACs among them. The line hears what is still to come each time it has
    // been read empty (a wake for that many bytes on the wire is never too late).
    void ExpectInput(size_t bytes) override {
        expect_ = bytes;
        const size_t held = held_ >= 0 ? 1 : 0;
        line_.ExpectInput(bytes > held ? bytes - held : 0);
    }

private:
    // The next data byte from what the line holds, answering the server on the way; -1
    // when the line holds no more.
    int Pull() {
        while (line_.HasInput()) {
            const int byte = session_.Take(static_cast<uint8_t>(line_.Receive()));
            if (!session_.Output().empty()) SendOutput();
            if (byte >= 0) return byte;
        }
        return -1;
    }
    void SendOutput() {
        std::string& out = session_.Output();
        if (out.empty()) return;
        for (char c : out) line_.Transmit(static_cast<uint8_t>(c));
        out.clear();
        line_.Flush();
    }
    void Say(const std::string& text) const {
        std::fprintf(stderr, "kestrel: %s: %s\n", line_.Who().c_str(), text.c_str());
        std::fflush(stderr);
    }
    bool Waiting(uint64_t nowUs);
    void Judge();

    HostLine& line_;
    bool comPort_;
    ComPortSettings settings_;
    TelnetSession session_;
    int held_ = -1;      // a data byte decoded for HasInput, not yet taken
    size_t expect_ = 0;  // bytes the program still takes before it answers
    uint64_t settledAtUs_ = 0;
    static constexpr size_t SaidLimit = 200;
    std::string said_;  // the first data bytes that came while opening
    uint64_t saidAtUs_ = 0;
};

void TelnetFilter::Open() {
    line_.Open();
    if (line_.InputFd() < 0) return;  // not connected: the line has said why
    session_.Start();
    SendOutput();
    const uint64_t giveUpAt = MonotonicUs() + Timing::TelnetAnswerUs;
    for (;;) {
        const uint64_t now = MonotonicUs();
        if (!Waiting(now) || now >= giveUpAt || line_.InputFd() < 0) break;
        pollfd p{line_.InputFd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<uint64_t>(giveUpAt - now, 10'000) / 1000 + 1));
        line_.NoteReadable(false);
        line_.Service(MonotonicUs());
        while (line_.HasInput()) {
            const int byte = session_.Take(static_cast<uint8_t>(line_.Receive()));
            // Data is dropped (see above); the start of it is kept for a message, since
            // a server that turns the client away says why in the data ("port in use").
            if (byte >= 0) {
                if (said_.size() < SaidLimit) said_ += static_cast<char>(byte);
                saidAtUs_ = MonotonicUs();
            }
            SendOutput();
        }
    }
    Judge();
}

// Whether the start is still waiting for the server.
bool TelnetFilter::Waiting(uint64_t nowUs) {
    if (!session_.Settled()) return true;
    if (!said_.empty() && nowUs < saidAtUs_ + Timing::TelnetQuietUs) return true;
    if (!comPort_ || settings_.clocal || session_.ModemStateSeen()) return false;
    if (settledAtUs_ == 0) settledAtUs_ = nowUs;
    return nowUs < settledAtUs_ + Timing::ModemStateWaitUs;
}

void TelnetFilter::Judge() {
    if (line_.InputFd() < 0) {
        std::string said = said_;
        while (!said.empty() && (said.back() == '\r' || said.back() == '\n')) said.pop_back();
        line_.Fail("the server closed the connection during the telnet negotiation" +
                   (said.empty() ? std::string() : " (it said \"" + Printable(said) + "\")"));
        return;
    }
    const std::string wait = std::to_string(Timing::TelnetAnswerUs / 1'000'000) + " s";
    if (!comPort_) {
        if (!session_.Answered()) {
            Say("no answer to the telnet negotiation within " + wait +
                "; going on as a plain telnet connection (CR sent as CR NUL)");
        }
        return;
    }
    if (!session_.Answered()) {
        line_.Fail("no answer to the telnet negotiation within " + wait);
    } else if (session_.ComPortRefused()) {
        line_.Fail(
            "the server does not let the client set its serial port (no RFC 2217); "
            "telnet:HOST:PORT reaches the port as the server has set it");
    } else if (!session_.ComPortTaken()) {
        line_.Fail("no answer to the COM port option within " + wait);
    } else if (!session_.Refusals().empty()) {
        line_.Fail("the server refused the port settings: " + session_.Refusals());
    } else if (!session_.Settled()) {
        line_.Fail("no answer to the port settings within " + wait);
    } else if (!settings_.clocal && (session_.ModemState() & ModemLine::Dcd) == 0) {
        Say("no carrier (the server reports DCD off); a port without a DCD wire needs ,clocal "
            "at the end of the wiring value");
    }
}

}  // namespace

std::unique_ptr<LineKind> MakeTelnetKind(const std::string& value, bool comPort, std::string& error) {
    const char* name = comPort ? "rfc2217" : "telnet";
    const size_t comma = value.find(',');
    ComPortSettings settings;
    if (comma != std::string::npos) {
        if (!comPort) {
            error = "telnet:HOST:PORT takes no settings; rfc2217:HOST:PORT,115200,8N1 sets the far port";
            return nullptr;
        }
        const std::string why = ParseComPortSettings(value.substr(comma + 1), settings);
        if (!why.empty()) {
            error = std::string("expected rfc2217:HOST:PORT[,SPEED][,FORMAT][,clocal]: ") + why;
            return nullptr;
        }
    }
    TcpFilter filter{name, [comPort, settings](HostLine& line) -> std::unique_ptr<LineWrapper> {
                         return std::make_unique<TelnetFilter>(line, comPort, settings);
                     }};
    return MakeTcpKind(value.substr(0, comma), error, std::move(filter));
}

}  // namespace platform::host
