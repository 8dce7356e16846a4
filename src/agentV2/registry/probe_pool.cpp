#include "agentV2/registry/probe_pool.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct ProbePool::State {
    State(std::size_t max_threads, std::chrono::milliseconds idle_time)
        : max_threads(max_threads), idle_time(idle_time) {}

    const std::size_t max_threads;
    const std::chrono::milliseconds idle_time;
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;  // a job came, the pool ends, or a job ended
    std::multimap<Clock::time_point, std::function<void()>> jobs;  // by due time, then order given
    std::size_t threads = 0;
    std::size_t waiting = 0;  // threads waiting for a job
    std::size_t running = 0;  // jobs under way
    bool ending = false;
};

ProbePool::ProbePool(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : state(std::make_shared<State>(max_threads, idle_time)) {}

ProbePool::~ProbePool() {
    std::unique_lock lock(state->mutex);
    state->ending = true;
    state->jobs.clear();
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return state->running == 0; });
}

void ProbePool::submit(std::function<void()> job, Clock::time_point not_before) {
    std::lock_guard lock(state->mutex);
    if (state->ending) return;
    state->jobs.emplace(not_before, std::move(job));
    if (state->waiting < state->jobs.size() && state->threads < state->max_threads) {
        ++state->threads;
        std::thread(work, state).detach();
    }
    state->changed.notify_all();
}

void ProbePool::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    auto idle_since = Clock::now();
    while (!state->ending) {
        const auto now = Clock::now();
        if (!state->jobs.empty() && state->jobs.begin()->first <= now) {
            std::function<void()> job = std::move(state->jobs.begin()->second);
            state->jobs.erase(state->jobs.begin());
            ++state->running;
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A probe logs its own failures.
            }
            job = nullptr;  // what it captured goes before the pool may end
            lock.lock();
            --state->running;
            state->changed.notify_all();
            idle_since = Clock::now();
            continue;
        }
        // A thread with nothing due goes after its idle time, unless jobs wait for their time and
        // it is the last.
        if (now - idle_since >= state->idle_time && (state->jobs.empty() || state->threads > 1)) break;
        auto wake = idle_since + state->idle_time;
        if (!state->jobs.empty() && (state->jobs.begin()->first < wake || wake <= now))
            wake = state->jobs.begin()->first;
        ++state->waiting;
        state->changed.wait_until(lock, wake);
        --state->waiting;
    }
    --state->threads;
}
