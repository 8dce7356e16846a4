#pragma once
// The delays between reconnection attempts: 1 s doubling to at most 30 s, each shortened by a
// random part of up to a quarter so that many agents do not return to a restarted broker at the
// same instant. A connection that held for a minute starts the doubling over; a refusal by the
// broker waits the longest delay at once, since asking again soon rarely changes its mind.

#include <chrono>
#include <functional>

struct BackoffOptions {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30'000};
    std::chrono::milliseconds stable{60'000};  // a connection held this long resets the doubling
};

class Backoff {
public:
    // `unit_random` yields numbers in [0, 1); a seam for tests.
    explicit Backoff(BackoffOptions options = {}, std::function<double()> unit_random = default_random);

    // The delay before the next attempt, after a connection that failed (`refused`: the broker
    // said no) or ended after holding for `held` (zero when it never came up).
    std::chrono::milliseconds next(bool refused, std::chrono::steady_clock::duration held);

    static double default_random();

private:
    std::chrono::milliseconds jittered(std::chrono::milliseconds nominal) const;

    const BackoffOptions options;
    const std::function<double()> unit_random;
    std::chrono::milliseconds nominal{0};  // the last delay before jitter; 0: none yet
};
