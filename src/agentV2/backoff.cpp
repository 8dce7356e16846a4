/*
 * Works out how long to wait before reconnecting: next() stores the undiminished delay and returns
 * a jittered copy, so random cuts never build up from one attempt to the next.
 */
#include "agentV2/backoff.h"

#include <algorithm>
#include <random>

Backoff::Backoff(BackoffOptions options, std::function<double()> unit_random)
    : options(options), unit_random(std::move(unit_random)) {}

double Backoff::default_random() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::chrono::milliseconds Backoff::next(bool refused, std::chrono::steady_clock::duration held) {
    if (held >= options.stable) nominal = std::chrono::milliseconds(0);
    if (refused) {
        nominal = options.longest;
    } else {
        // With the default options the delays run 1, 2, 4, 8 and 16 s, then 30 s, as 32 s exceeds
        // the cap.
        nominal = nominal.count() == 0 ? options.first : std::min(nominal * 2, options.longest);
    }
    return jittered(nominal);
}

std::chrono::milliseconds Backoff::jittered(std::chrono::milliseconds delay) const {
    const double factor = 1.0 - 0.25 * std::clamp(unit_random(), 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * factor));
}
