// The rule for what a host line lets ahead of its wire (wire_ahead.h).
#include "platform/host/wire_ahead.h"

#include <algorithm>

#include "platform/timing.h"

namespace platform::host {

WireAhead::WireAhead(uint32_t bytesPerSecond, bool countsQueue)
    : rate_(bytesPerSecond), countsQueue_(countsQueue) {
    if (rate_ > 0) {
        limit_ = std::max<size_t>(MinBytes, size_t{rate_} * Timing::WireAheadUs / 1'000'000);
    } else if (countsQueue_) {
        limit_ = UncountedRateBytes;
    }
}

void WireAhead::Wrote(size_t bytes, uint64_t nowUs) {
    queued_ += bytes;
    // An idle wire starts from nowUs, not from its old free time. At 960 bytes/s, 96 bytes written
    // at 0 and again at 50,000 µs free it at 200,000.
    if (rate_ > 0) wireFreeAtUs_ = std::max(wireFreeAtUs_, nowUs) + uint64_t{bytes} * 1'000'000 / rate_;
}

void WireAhead::Queued(long bytes, uint64_t nowUs) {
    queueAtUs_ = nowUs + Timing::QueueCheckUs;
    // The host's count replaces the estimate, including what Wrote added since the last look.
    queued_ = bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

size_t WireAhead::Ahead(size_t buffered, uint64_t nowUs) const {
    size_t host = 0;
    if (rate_ > 0 && wireFreeAtUs_ > nowUs) host = (wireFreeAtUs_ - nowUs) * rate_ / 1'000'000;
    // Both figures describe the same bytes, so the larger counts, not the sum.
    if (countsQueue_) host = std::max(host, queued_);
    return buffered + host;
}

bool WireAhead::MayWrite(size_t buffered, uint64_t nowUs) {
    if (limit_ == 0) return true;
    const size_t ahead = Ahead(buffered, nowUs);
    // With a limit of 1024, writing stops at 1024 and resumes only at 768 or less.
    held_ = held_ ? ahead > LowMark() : ahead >= limit_;
    return !held_;
}

uint64_t WireAhead::WaitUs(size_t buffered, uint64_t nowUs, uint64_t maxUs) const {
    // Also keeps the division below from a zero rate.
    if (rate_ == 0) return std::min(maxUs, Timing::QueueCheckUs);
    const size_t ahead = Ahead(buffered, nowUs);
    const size_t over = ahead > LowMark() ? ahead - LowMark() : 0;
    // The added microsecond makes up for the division rounding down.
    return std::min<uint64_t>(maxUs, uint64_t{over} * 1'000'000 / rate_ + 1);
}

}  // namespace platform::host
