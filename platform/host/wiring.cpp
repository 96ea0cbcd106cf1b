// The wiring parser: one case for each kind of line (platform/host/line_kinds.h).
#include "platform/host/wiring.h"

#include <cstdlib>

#include "platform/host/line_kinds.h"

namespace platform::host {

// Turns a port's environment setting, or its default device, into a LineWiring that holds either a
// kind of line or an error text. WiringValue fetches the string and ParseWiring picks the kind by
// its prefix.
std::string WiringValue(int com) {
    const std::string var = "KESTREL_COM" + std::to_string(com);
    const char* value = std::getenv(var.c_str());
    if (value == nullptr) return "/dev/ttyS" + std::to_string(com - 1);
    // A variable set to nothing is returned empty, not replaced by the default, and ParseWiring
    // then reports it as an error.
    return value;
}

LineWiring ParseWiring(const std::string& value) {
    LineWiring wiring;
    wiring.value = value;
    if (value.empty()) {
        wiring.error =
            "empty wiring value (expected a device path, stdio, tcp:HOST:PORT, telnet:HOST:PORT or "
            "rfc2217:HOST:PORT)";
    } else if (value == "stdio") {
        wiring.kind = MakeStdioKind();
    } else if (value.rfind("tcp:", 0) == 0) {
        // The prefix is cut off, so tcp:host:23 hands on host:23.
        wiring.kind = MakeTcpKind(value.substr(4), wiring.error);
    } else if (value.rfind("telnet:", 0) == 0) {
        wiring.kind = MakeTelnetKind(value.substr(7), false, wiring.error);
    } else if (value.rfind("rfc2217:", 0) == 0) {
        wiring.kind = MakeTelnetKind(value.substr(8), true, wiring.error);
    } else {
        wiring.kind = MakeTtyKind(value);
    }
    return wiring;
}

}  // namespace platform::host
