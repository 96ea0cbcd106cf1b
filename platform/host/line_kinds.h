// The kinds of host line, as the wiring parser makes them, and what the tty and pty kinds
// share: an opened terminal device.
//
// Adding a kind of line: a file line_NAME.cpp with a LineKind (platform/host/line.h) and
// its factory, the factory's declaration here, and one case in ParseWiring (wiring.cpp).
// A protocol over a connection is a filter (a LineWrapper) that the kind of the
// connection puts in front of its line, as telnet does over TCP (line_telnet.cpp).
#pragma once

#include <termios.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/host/line.h"

namespace platform::host {

// A terminal device opened for a line, in raw mode, its settings as found remembered so
// that every way out of the process puts them back exactly, HUPCL included: whether the
// last close drops DTR is the device's setting, not the program's (`stty -F DEVICE
// -hupcl` before the run keeps a modem call up across runs).
struct TerminalDevice {
    int fd = -1;
    bool haveTermios = false;
    bool raw = false;  // the raw mode took
    termios found{};
    termios rawMode{};
    int restoreSlot = -1;

    // Open path (non-blocking, not as the controlling terminal); empty, or why not.
    std::string Open(const std::string& path);
    // Whether the device is the slave side of a pty.
    bool IsPty() const;
    // Put the settings back as found (the line closes fd).
    void Restore();
    // The line's rate in bytes a second at its speed and character format as found (start,
    // data, parity and stop bits); 0 when it has none.
    uint32_t BytesPerSecond() const;
};

// How a tty's modem lines are read (TIOCM bits into *bits; false: the device has none).
using ModemStatusReader = std::function<bool(int fd, int* bits)>;
// A device path: a tty, with modem lines, until opening it shows a pty, which the pty
// kind then serves (unless evenOnPty: tests use a pty as the tty whose CLOCAL they set).
// The modem lines come from TIOCMGET, or from readModem where given: a pty has none,
// so a test's pty standing in for a tty with modem lines brings its own.
std::unique_ptr<LineKind> MakeTtyKind(std::string path, bool evenOnPty = false,
                                      ModemStatusReader readModem = nullptr);
// Whether a pty's speed is the one the kernel gives every pty (nobody set it).
bool IsPtyDefaultSpeed(const termios& t);
// A pty already opened as device.
std::unique_ptr<LineKind> MakePtyKind(std::string path, TerminalDevice device);
// Standard input and output, as a communications program hands them over.
std::unique_ptr<LineKind> MakeStdioKind();
// A filter a kind over TCP puts in front of its line (LineKind::MakeFilter), and the
// kind's name (and wiring prefix) with it.
struct TcpFilter {
    std::string_view name;
    std::function<std::unique_ptr<LineWrapper>(HostLine& line)> make;
};
// address: HOST:PORT ([::1]:PORT for an IPv6 address); null, with error set, when it is
// not one.
std::unique_ptr<LineKind> MakeTcpKind(const std::string& address, std::string& error, TcpFilter filter = {});
// A TCP connection to a telnet server (telnet:HOST:PORT), or with the COM port option
// (rfc2217:HOST:PORT[,SETTINGS], see ParseComPortSettings): value is what follows the
// prefix; null, with error set, when it is not one.
std::unique_ptr<LineKind> MakeTelnetKind(const std::string& value, bool comPort, std::string& error);

}  // namespace platform::host
