// The host clock's wait: ppoll() on the signal pipe and on what the watched sources ask.
#include "platform/host/clock.h"

#include <poll.h>
#include <unistd.h>

#include "platform/host/hostutil.h"

namespace platform::host {

void HostClock::Watch(Watched* source) {
    if (source != nullptr && count_ < MaxWatched) watched_[count_++] = source;
}

uint64_t HostClock::NowUs() { return MonotonicUs(); }

void HostClock::Wait(uint64_t untilUs, bool wakeOnInput) {
    constexpr short HangUpEvents = POLLHUP | POLLERR | POLLNVAL;
    for (;;) {
        if (PendingBreakSignal.load() != 0) {
            char buf[64];
            while (wakeFd_ >= 0 && read(wakeFd_, buf, sizeof buf) > 0) {}
            return;
        }
        const uint64_t now = MonotonicUs();
        if (now >= untilUs) return;

        // What may end the wait: a signal, new input (when asked), and room on a line
        // that still holds output, so it drains while the program pauses.
        pollfd fds[1 + 2 * MaxWatched];
        Watched* owner[1 + 2 * MaxWatched] = {};
        nfds_t count = 0;
        if (wakeFd_ >= 0) fds[count++] = {wakeFd_, POLLIN, 0};
        for (size_t w = 0; w < count_; ++w) {
            Watched* source = watched_[w];
            const int out = source->WriteFd();
            if (out >= 0) {
                owner[count] = source;
                fds[count++] = {out, POLLOUT, 0};
            }
            const int in = wakeOnInput ? source->ReadFd() : -1;
            if (in >= 0) {
                owner[count] = source;
                fds[count++] = {in, POLLIN, 0};
            }
        }
        const uint64_t left = untilUs - now;
        timespec ts{static_cast<time_t>(left / 1'000'000), static_cast<long>(left % 1'000'000) * 1000};
        const int ready = ppoll(fds, count, &ts, nullptr);
        if (ready == 0) {
            // Time is up with no input: nothing to read on the sources that were watched.
            const uint64_t after = MonotonicUs();
            for (nfds_t i = 0; i < count; ++i) {
                if (owner[i] != nullptr && fds[i].events == POLLIN) owner[i]->NoteQuiet(after);
            }
            continue;
        }
        if (ready < 0) continue;  // a signal came: seen at the top

        bool woke = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0 || owner[i] == nullptr) continue;
            if (fds[i].events == POLLOUT) {
                owner[i]->NoteWritable((fds[i].revents & (POLLHUP | POLLERR)) != 0);
            } else {
                owner[i]->NoteReadable((fds[i].revents & HangUpEvents) != 0);
                woke = true;
            }
        }
        if (woke) return;
    }
}

}  // namespace platform::host
