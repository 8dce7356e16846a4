#pragma once
// The moment by which one instrument operation must be done.

#include <algorithm>
#include <chrono>

namespace visa::builtin {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds timeout)
        : timeout_(timeout), end_(Clock::now() + timeout) {}

    // What is left, in whole milliseconds rounded up, for poll(); 0 once passed.
    int poll_timeout() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 1LL << 30));
    }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
    Clock::time_point end_;
};

}  // namespace visa::builtin
