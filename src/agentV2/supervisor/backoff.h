#pragma once
// The delays between reconnection attempts: 1 s doubling to at most 30 s. The first delay after a
// start or a start-over is spread from half to twice its nominal length, so that a fleet that lost
// its broker at one instant does not come back at one instant; the later ones are shortened by a
// random part of up to a quarter. A refusal by the broker waits the longest delay at once, since
// asking again soon rarely changes its mind.

#include <chrono>
#include <functional>

struct BackoffOptions {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30'000};
};

class Backoff {
public:
    // `unit_random` yields numbers in [0, 1); a seam for tests.
    explicit Backoff(BackoffOptions options = {}, std::function<double()> unit_random = default_random);

    // The delay before the next attempt, after a connection that failed (`refused`: the broker
    // said no) or ended; `start_over`: the connection had proven itself, so the doubling begins
    // again.
    std::chrono::milliseconds next(bool refused, bool start_over);

    static double default_random();

private:
    std::chrono::milliseconds scaled(std::chrono::milliseconds delay, double lowest, double highest) const;

    const BackoffOptions options;
    const std::function<double()> unit_random;
    std::chrono::milliseconds nominal{0};  // the last delay before jitter; 0: none yet
};
