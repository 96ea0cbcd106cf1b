// The machine's wiring of its COM ports (KESTREL_COMn), as a BIOS set-up would hold it:
// which kind of host line stands behind each port.
//
//   value              kind    line                                 carrier (DCD)     CTS
//   /dev/ttyUSB0       tty     raw, speed and format as found; put  the modem line;   modem line
//                              back exactly at Close, HUPCL too     on with CLOCAL
//   /dev/pts/7         pty     raw, put back at Close               while the other   on
//                                                                   side is open
//   stdio              stdio   fd 0 in, fd 1 out (raw where a tty,  until EOF / EPIPE on
//                              non-blocking), put back at Close
//   tcp:HOST:PORT      tcp     TCP_NODELAY                          while connected   on
//   telnet:HOST:PORT   telnet  tcp with the telnet filter: binary   while connected   on
//                              both ways, IAC doubled
//   rfc2217:HOST:PORT  rfc2217 telnet with the COM port option:     the far port's    the far
//     [,115200][,8N1]          the far port's speed and format set  DCD (on with      port's CTS
//     [,clocal]                at the start and checked             clocal), while    (on with
//                                                                   connected         clocal)
#pragma once

#include <string>

#include "platform/host/line.h"

namespace platform::host {

// The wiring value of COMn: KESTREL_COMn, or /dev/ttyS(n-1) when it is unset.
std::string WiringValue(int com);
// The kind of line a value names, unopened; a value that names none has no kind and says
// why. A device path is a tty until opening it shows that it is a pty.
LineWiring ParseWiring(const std::string& value);

}  // namespace platform::host
