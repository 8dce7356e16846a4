/*
 * Works out each retry delay from a nominal length that is updated first and randomised
 * afterwards, so the jitter of one delay does not feed into the next doubling.
 */
#include "agentV2/supervisor/backoff.h"

#include <algorithm>
#include <random>

Backoff::Backoff(BackoffOptions options, std::function<double()> unit_random)
    : options(options), unit_random(std::move(unit_random)) {}

double Backoff::default_random() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::chrono::milliseconds Backoff::next(bool refused, bool start_over) {
    if (start_over) nominal = std::chrono::milliseconds(0);
    if (refused) {
        // The nominal length stays at the longest, so later ordinary failures also start from it
        // until a start-over.
        nominal = options.longest;
        return scaled(nominal, 0.75, 1.0);
    }
    if (nominal.count() == 0) {
        nominal = options.first;
        return scaled(nominal, 0.5, 2.0);
    }
    // With the defaults, 1000 becomes 2000, giving 1500 to 2000 ms; 16000 doubles to 32000 and is
    // cut to 30000.
    nominal = std::min(nominal * 2, options.longest);
    return scaled(nominal, 0.75, 1.0);
}

std::chrono::milliseconds Backoff::scaled(std::chrono::milliseconds delay, double lowest, double highest) const {
    const double factor = lowest + (highest - lowest) * std::clamp(unit_random(), 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * factor));
}
