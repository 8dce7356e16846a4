/*
 * Wakes waiting threads through an eventfd that is polled next to the descriptor they wait for.
 * trigger makes the eventfd readable and nothing here reads it back, so the stop is permanent and
 * reaches current and later waits alike. sleep is the same wait without a descriptor.
 */
#include "sim/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sim {

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void StopSignal::trigger() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(event_.get(), &one, sizeof one);
}

StopSignal::Wake StopSignal::wait(int fd, short events, std::chrono::milliseconds timeout) const {
    // Fixed before the loop, so a poll interrupted by a signal resumes with the time left and not
    // the full timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd entries[2] = {{event_.get(), POLLIN, 0}, {fd, events, 0}};
        int wait_ms = -1;
        if (timeout.count() >= 0) {
            // Rounded up: with 0.4 ms left, poll waits 1 ms instead of returning before the
            // deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int ready = ::poll(entries, fd >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        // Checked first, so the stop wins when the descriptor is ready at the same moment.
        if (entries[0].revents) return Wake::stopped;
        if (ready > 0) return Wake::ready;
        return Wake::timeout;
    }
}

bool StopSignal::sleep(std::chrono::milliseconds duration) const {
    return wait(-1, 0, duration) != Wake::stopped;
}

}  // namespace sim
