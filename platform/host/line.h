// A COM port's cable on this machine: a tty device, a pty, standard input and output, or a
// TCP connection, chosen by the machine's wiring (KESTREL_COMn).
//
// Principles of operation. A HostLine is created from its wiring value and opened when the
// program first touches the UART (Line::Open). A value that cannot be parsed or opened is
// reported in one line on standard error and the line then reads as one without carrier;
// nothing here ends the process.
//
//   value              line                                    carrier (DCD)        CTS
//   /dev/ttyUSB0       raw, speed and format as found; put     the modem line; on   modem line
//                      back at Close except HUPCL, which       with CLOCAL
//                      stays cleared so DTR outlives the run
//   /dev/pts/7         raw, put back at Close                  while the other      on
//                                                               side is open
//   stdio              fd 0 in, fd 1 out (raw where a tty,     until EOF / EPIPE    on
//                      non-blocking), put back at Close
//   tcp:HOST:PORT      TCP_NODELAY                             while connected      on
//
// Input is read in chunks into the line's own buffer, and only when that buffer is empty;
// after a read that found nothing or did not fill the buffer, and after a wait of the
// clock that saw no input, the line does not read again for ReadBackoffUs (a wait that
// sees input reads at once), because Service runs at every fourth entry point of the
// virtual PC and after every wait, and at 9600 baud a read each time is a system call for
// nothing. Output is buffered and written without blocking: at FlushBytes, when the
// oldest byte has waited FlushAgeUs (checked in Service), and at Flush. CanTransmit is
// false while TxLimit bytes wait and the host would block, which keeps the UART's
// THR-empty bit clear. Modem status costs a system call, so it is looked at most every
// StatusCacheUs.
//
// While the program expects the rest of a packet (ExpectInput), a pty's VMIN or a socket's
// receive low-water mark is set to what is still to come, so that the clock's poll sees
// input once, when it is all in; a poll that times out meanwhile reads what there is.
//
// The end of input (EOF, EPIPE, a pty's hang-up) drops the carrier HangUpGraceUs later, so
// the last bytes before it are still read as on a live line.
//
// DTR and RTS from the UART's MCR drive a tty's modem lines, but a line found raised stays
// raised: the program's port restore puts back the MCR of a freshly reset UART (all off),
// and dropping DTR there would hang up the connection it was handed.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/hostutil.h"
#include "platform/machine.h"

namespace platform::host {

enum class LineKind { Invalid, Tty, Pty, Stdio, Tcp };

struct LineWiring {
    LineKind kind = LineKind::Invalid;
    std::string value;  // as wired, for messages
    std::string path;   // Tty and Pty (a path is a Tty until opened shows it is a pty)
    std::string host;   // Tcp
    std::string port;   // Tcp
    std::string error;  // Invalid: why the value means nothing
    // Treat the device as a tty with modem lines even when it is a pty (tests use a pty
    // as the tty whose CLOCAL they set).
    bool asTty = false;
};

// The wiring value of COMn: KESTREL_COMn, or /dev/ttyS(n-1) when it is unset.
std::string WiringValue(int com);
LineWiring ParseWiring(const std::string& value);

namespace LineTiming {
inline constexpr size_t ChunkBytes = 4096;
inline constexpr size_t FlushBytes = 1024;
inline constexpr size_t TxLimit = 4096;
inline constexpr size_t TxCapacity = 16384;
inline constexpr uint64_t FlushAgeUs = 25;
inline constexpr uint64_t ReadBackoffUs = 200;
inline constexpr uint64_t StatusCacheUs = 10000;
// A program that writes THR without waiting for it to be empty overruns the buffer; the
// line waits this long for the host before dropping a byte, as the UART would.
inline constexpr uint64_t OverrunWaitUs = 1'000'000;
// How long Close waits for the host to take the last output.
inline constexpr uint64_t CloseDrainUs = 5'000'000;
inline constexpr int ConnectTimeoutMs = 10'000;
// A peer that sends its last reply and exits closes the line right behind the byte. The
// carrier drops this long after the end of input, as a modem's carrier detection lags the
// last character, so the program still takes that reply as received on a live line.
inline constexpr uint64_t HangUpGraceUs = 200'000;
}  // namespace LineTiming

class HostLine : public Line {
public:
    // name: "COM1".."COM4", for messages.
    HostLine(std::string name, LineWiring wiring);
    ~HostLine() override;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    void Open() override;
    void Service(uint64_t nowUs) override;
    void Flush() override;
    void Close() override;

    int Receive() override;
    bool HasInput() override { return rxBegin_ < rxEnd_; }
    bool CanTransmit() override;
    void Transmit(uint8_t byte) override;
    void WaitWritable(uint64_t maxUs) override;

    uint8_t ModemLines() override;
    void SetModemControl(bool dtr, bool rts) override;
    void ExpectInput(size_t bytes) override;
    bool Gathering() const override { return vmin_ > 1 && live(); }

    // For the clock's wait: the descriptors to poll while the line is usable (-1: none).
    int InputFd() const { return live() ? inFd_ : -1; }
    int OutputFd() const { return live() ? outFd_ : -1; }
    bool OutputPending() const { return txBegin_ < txEnd_; }
    // The clock saw input or a hang-up on InputFd: read at the next Service (and look at
    // the modem status again after a hang-up or an error).
    void NoteReadable(bool hangUp = true) {
        readAgainAtUs_ = 0;
        if (hangUp) statusAtUs_ = 0;
    }
    // The clock watched InputFd and saw nothing arrive up to nowUs: a read now would find
    // nothing, so the next one waits for the usual backoff or for new input. A line that
    // gathers saw only that its expected bytes are not all in: it reads what there is at
    // once, so that a packet cut short is read as it was before the wait.
    void NoteQuiet(uint64_t nowUs) {
        if (rxBegin_ != rxEnd_) return;
        readAgainAtUs_ = vmin_ > 1 ? 0 : nowUs + LineTiming::ReadBackoffUs;
    }
    // Write what the host takes now, without waiting.
    void TryWrite();

    LineKind Kind() const { return kind_; }
    bool IsOpen() const { return opened_; }

private:
    std::string name_;
    LineWiring wiring_;
    LineKind kind_ = LineKind::Invalid;
    bool opened_ = false;
    bool failed_ = false;   // could not be opened: no carrier, output dropped
    bool ending_ = false;   // the far end went away (EOF, EPIPE, a pty's hang-up) ...
    uint64_t endAtUs_ = 0;  // ... and the carrier drops at this time
    bool hungUp_ = false;   // the carrier has dropped
    int inFd_ = -1;
    int outFd_ = -1;
    bool ownsFd_ = false;
    bool closed_ = false;

    bool haveTermios_ = false;
    termios savedTermios_{};
    int restoreSlot_ = -1;
    int savedInFlags_ = -1;   // fd flags of stdin/stdout before O_NONBLOCK
    int savedOutFlags_ = -1;
    termios stdioTermios_[2] = {};  // stdin, stdout when they are ttys
    int stdioSlot_[2] = {-1, -1};
    bool stdioRaw_[2] = {false, false};

    // A pty gathers expected input through its VMIN, a TCP socket through its receive
    // low-water mark: a poll reports input only when that many bytes are in. A real
    // tty's driver may reprogram the device on any change of its settings, so a tty
    // (and a handed-over standard input) keeps waking once a byte.
    bool canGather_ = false;
    termios rawTermios_{};
    size_t expectLeft_ = 0;
    cc_t vmin_ = 1;  // the VMIN or low-water mark in force
    void GatherFor(size_t bytes);

    bool clocal_ = false;
    bool modemIoctl_ = false;  // TIOCMGET works on this device
    int foundModem_ = 0;       // TIOCM bits at Open
    uint64_t statusAtUs_ = 0;  // next time the modem status is looked at
    int modemBits_ = 0;
    bool ptyOpen_ = true;

    uint8_t rx_[LineTiming::ChunkBytes] = {};
    size_t rxBegin_ = 0;
    size_t rxEnd_ = 0;
    uint64_t readAgainAtUs_ = 0;
    // The time of the last Service. The UART looks at CTS and the carrier and transmits
    // at every byte; the entry point's clock reading is fresh enough for the status cache
    // and the flush age, and reading the host clock per byte would cost more than the byte.
    uint64_t serviceUs_ = 0;
    uint64_t Now() const { return serviceUs_ != 0 ? serviceUs_ : MonotonicUs(); }

    uint8_t tx_[LineTiming::TxCapacity] = {};
    size_t txBegin_ = 0;
    size_t txEnd_ = 0;
    uint64_t txOldestUs_ = 0;

    bool usable() const { return opened_ && !failed_ && !hungUp_; }
    // Usable and the far end not known to be gone: bytes still move.
    bool live() const { return usable() && !ending_; }
    void Fail(const std::string& why);
    termios RestoredMode() const;
    void OpenPath();
    void OpenStdio();
    void OpenTcp();
    void ReadIn(uint64_t nowUs);
    void RefreshStatus();
    void WaitOutput(uint64_t maxUs);
    void HangUp();
    void CheckHangUp(uint64_t nowUs);
};

}  // namespace platform::host
