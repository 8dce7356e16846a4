#pragma once
// A bounded set of threads that probe resources for the registry, so that one silent port's
// seconds hold up nobody but its own probe. Threads come when there is work, up to a limit, and
// go after a while without any: a rack of instruments never means a thread per instrument.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class ProbePool {
public:
    using Clock = std::chrono::steady_clock;

    ProbePool(std::size_t max_threads, std::chrono::milliseconds idle_time);
    // Drops the jobs not yet begun and waits for those under way.
    ~ProbePool();
    ProbePool(const ProbePool&) = delete;
    ProbePool& operator=(const ProbePool&) = delete;

    // Runs `job` on a thread of the pool, not before `not_before`; jobs due at the same time
    // begin in the order given. A job's exception is dropped.
    void submit(std::function<void()> job, Clock::time_point not_before = Clock::now());

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);

    // Shared with the threads, which may still be on their way out when the pool is gone.
    const std::shared_ptr<State> state;
};
