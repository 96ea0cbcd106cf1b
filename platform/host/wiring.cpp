// The wiring parser: one case for each kind of line (platform/host/line_kinds.h).
#include "platform/host/wiring.h"

#include <cstdlib>

#include "platform/host/line_kinds.h"

namespace platform::host {

std::string WiringValue(int com) {
    const std::string var = "KESTREL_COM" + std::to_string(com);
    const char* value = std::getenv(var.c_str());
    if (value == nullptr) return "/dev/ttyS" + std::to_string(com - 1);
    return value;
}

LineWiring ParseWiring(const std::string& value) {
    LineWiring wiring;
    wiring.value = value;
    if (value.empty()) {
        wiring.error = "empty wiring value (expected a device path, stdio or tcp:HOST:PORT)";
    } else if (value == "stdio") {
        wiring.kind = MakeStdioKind();
    } else if (value.rfind("tcp:", 0) == 0) {
        wiring.kind = MakeTcpKind(value.substr(4), wiring.error);
    } else {
        wiring.kind = MakeTtyKind(value);
    }
    return wiring;
}

}  // namespace platform::host
