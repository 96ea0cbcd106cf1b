// A tty device (/dev/ttyUSB0): raw mode with speed and character format as found, the
// modem lines through TIOCMGET (all on with CLOCAL set), DTR and RTS from the UART's MCR.
// Opening a device path is done here for the pty kind too, since only the opened device
// tells a pty from a tty.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/hostutil.h"
#include "platform/host/line_kinds.h"

namespace platform::host {
namespace {

// Linux puts the slave sides of Unix 98 ptys on these majors.
constexpr unsigned PtySlaveMajorFirst = 136;
constexpr unsigned PtySlaveMajorLast = 143;

// DTR and RTS from the UART's MCR drive the tty's modem lines, but a line found raised
// stays raised: the program's port restore puts back the MCR of a freshly reset UART (all
// off), and dropping DTR there would hang up the connection it was handed.
//
// A tty sets no wake count for expected input: a real tty's driver may reprogram the
// device on any change of its settings, so it keeps waking once a byte.
class TtyKind : public LineKind {
public:
    TtyKind(std::string path, bool evenOnPty, ModemStatusReader readModem)
        : path_(std::move(path)), evenOnPty_(evenOnPty), readModem_(std::move(readModem)) {}

    std::string_view Name() const override { return "tty"; }
    std::string Target() const override { return path_; }

    std::string Open(const std::string& who, LineFds& fds, std::unique_ptr<LineKind>& next) override {
        const std::string why = device_.Open(path_);
        if (!why.empty()) return why;
        fds = {device_.fd, device_.fd, true};
        if (!evenOnPty_ && device_.IsPty()) {
            next = MakePtyKind(path_, device_);
            device_ = {};
            return {};
        }
        clocal_ = device_.haveTermios && (device_.found.c_cflag & CLOCAL) != 0;
        int bits = 0;
        modemIoctl_ = ReadModem(device_.fd, &bits);
        foundModem_ = modemIoctl_ ? bits : 0;
        modemBits_ = foundModem_;
        if (modemIoctl_ && !clocal_ && (bits & TIOCM_CD) == 0) {
            // The usual cause is not a dead modem but a cable or adapter that has no DCD
            // wire at all: say what makes the tty ignore it, for this very device.
            std::fprintf(stderr,
                         "kestrel: %s: no carrier (DCD is off); a three-wire cable or a USB adapter "
                         "without DCD needs `stty -F %s clocal`\n",
                         who.c_str(), Printable(path_).c_str());
            std::fflush(stderr);
        }
        return {};
    }

    void Close() override { device_.Restore(); }

    // The kernel's output queue, and the line's rate from its speed: the kernel sends at
    // that rate, and a tty's queue is far longer than a round trip.
    long Queued(int fd) const override {
        int n = 0;
        return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
    }
    uint32_t BytesPerSecond() const override { return device_.BytesPerSecond(); }

    // A tty that was hung up reads as end of file until it is reopened; its carrier comes
    // from the modem lines, so only slow down.
    EmptyRead AfterEmptyRead(ssize_t, int) const override { return EmptyRead::Slowly; }

    bool RefreshStatus(int fd) override {
        int bits = 0;
        if (modemIoctl_ && ReadModem(fd, &bits)) modemBits_ = bits;
        return true;
    }

    uint8_t ModemLines() const override {
        // A tty with CLOCAL set, or one whose driver has no modem lines to show, reads
        // them as on, and nothing rings there.
        if (clocal_ || !modemIoctl_) return LineKind::ModemLines();
        return static_cast<uint8_t>(((modemBits_ & TIOCM_CTS) != 0 ? ModemLine::Cts : 0) |
                                    ((modemBits_ & TIOCM_DSR) != 0 ? ModemLine::Dsr : 0) |
                                    ((modemBits_ & TIOCM_RI) != 0 ? ModemLine::Ri : 0) |
                                    ((modemBits_ & TIOCM_CD) != 0 ? ModemLine::Dcd : 0));
    }

    void SetModemControl(int fd, bool dtr, bool rts) override {
        if (!modemIoctl_) return;
        const int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        const int lower = (TIOCM_DTR | TIOCM_RTS) & ~raise & ~foundModem_;
        if (raise != 0) ioctl(fd, TIOCMBIS, &raise);
        if (lower != 0) ioctl(fd, TIOCMBIC, &lower);
    }

private:
    bool ReadModem(int fd, int* bits) const {
        return readModem_ ? readModem_(fd, bits) : ioctl(fd, TIOCMGET, bits) == 0;
    }

    std::string path_;
    bool evenOnPty_ = false;
    ModemStatusReader readModem_;
    TerminalDevice device_;
    bool clocal_ = false;
    bool modemIoctl_ = false;  // TIOCMGET works on this device
    int foundModem_ = 0;       // TIOCM bits at Open
    int modemBits_ = 0;
};

}  // namespace

std::string TerminalDevice::Open(const std::string& path) {
    const int opened = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return std::strerror(errno);
    if (!isatty(opened)) {
        close(opened);
        return "not a terminal device";
    }
    fd = opened;
    if (tcgetattr(fd, &found) == 0) {
        haveTermios = true;
        rawMode = LineRawMode(found);
        raw = tcsetattr(fd, TCSANOW, &rawMode) == 0;
        restoreSlot = RememberTerminal(fd, found, true);
    }
    return {};
}

bool TerminalDevice::IsPty() const {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= PtySlaveMajorFirst &&
           major(st.st_rdev) <= PtySlaveMajorLast;
}

void TerminalDevice::Restore() {
    if (!haveTermios || fd < 0) return;
    tcsetattr(fd, TCSANOW, &found);
    ForgetTerminal(restoreSlot);
    restoreSlot = -1;
    haveTermios = false;
}

uint32_t TerminalDevice::BytesPerSecond() const {
    if (!haveTermios) return 0;
    static constexpr struct {
        speed_t code;
        uint32_t baud;
    } speeds[] = {{B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
                  {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
                  {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
                  {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
                  {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
                  {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
                  {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
                  {B3500000, 3500000}, {B4000000, 4000000}};
    const speed_t code = cfgetospeed(&found);
    uint32_t baud = 0;
    for (const auto& s : speeds) {
        if (s.code == code) baud = s.baud;
    }
    if (baud == 0) return 0;
    static constexpr unsigned DataBits[] = {5, 6, 7, 8};
    const unsigned bits = 1 + DataBits[(found.c_cflag & CSIZE) / CS6] +
                          ((found.c_cflag & PARENB) != 0 ? 1 : 0) + ((found.c_cflag & CSTOPB) != 0 ? 2 : 1);
    return std::max<uint32_t>(1, baud / bits);
}

bool IsPtyDefaultSpeed(const termios& t) { return cfgetospeed(&t) == B38400; }

std::unique_ptr<LineKind> MakeTtyKind(std::string path, bool evenOnPty, ModemStatusReader readModem) {
    return std::make_unique<TtyKind>(std::move(path), evenOnPty, std::move(readModem));
}

}  // namespace platform::host
