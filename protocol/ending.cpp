// The cancel ending's CAN bursts (see ending.h).
#include "protocol/ending.h"

#include "protocol/packet.h"
#include "serial/serial_port.h"

namespace {

inline constexpr uint8_t CansPerBurst = 6;
inline constexpr int MostBursts = 10;
inline constexpr int16_t ListenSeconds = 2;

}  // namespace

void SendCancelBursts(int fewest, bool (*lineReady)()) {
    for (int burst = 0; burst < MostBursts && lineReady(); ++burst) {
        SendRepeat(Ctl::CAN, CansPerBurst);
        // Bytes that came in before this point are dropped, so only what arrives afterwards counts
        // as the far end still talking.
        FlushRx();
        int16_t value = LineNone;
        ReadByte(value, ListenSeconds);
        // With fewest 2, silence after the first burst (0 + 1 < 2) still brings a second.
        if (value < 0 && burst + 1 >= fewest) break;
    }
}
