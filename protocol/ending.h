// How a transfer that cannot go on ends, the same for both sides and every protocol: the
// error limit and the text that says it was reached, and the bursts of CAN that tell the
// far end, so that it stops at once instead of waiting out its own limits.
#pragma once

#include <cstdint>
#include <string_view>

// Errors in a row without progress after which a transfer stops.
inline constexpr int16_t MaxErrors = 10;
inline constexpr std::string_view TooManyErrorsText = "Maximum errors exceeded.";

// Bursts of six CANs, each followed by up to two seconds' wait for the far end to fall
// quiet (which also lets them leave before the port is given back): at least `fewest`
// bursts, more while the far end keeps talking, but never more than ten, since a line
// that echoes the CANs would otherwise hold the port taken over. No burst goes while
// lineReady says the bytes cannot leave.
void SendCancelBursts(int fewest, bool (*lineReady)());
