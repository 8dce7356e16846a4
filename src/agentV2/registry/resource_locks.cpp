/*
 * Hands out one mutex per resource name, looked up or made in a shared table. Waiting and
 * non-waiting calls alike first fetch the mutex under the table lock, let that lock go, and only
 * then try the mutex itself, so a busy name does not block lookups of others.
 */
#include "agentV2/registry/resource_locks.h"

#include <algorithm>
#include <thread>

ResourceLocks::Guard ResourceLocks::lock(const std::string& resource_name) {
    std::shared_ptr<std::mutex> lock = lock_of(resource_name);
    std::unique_lock held(*lock);
    // The guard needs both: `held` only points at the mutex, while the shared pointer keeps it
    // alive.
    return Guard(std::move(lock), std::move(held));
}

std::optional<ResourceLocks::Guard> ResourceLocks::try_lock(const std::string& resource_name) {
    std::shared_ptr<std::mutex> lock = lock_of(resource_name);
    std::unique_lock held(*lock, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), std::move(held));
}

// Polled rather than a timed mutex: ThreadSanitizer does not follow the timed lock of this
// library, and a wait of this kind is rare and short.
std::optional<ResourceLocks::Guard> ResourceLocks::try_lock_until(const std::string& resource_name,
                                                                  std::chrono::steady_clock::time_point deadline) {
    constexpr auto poll_interval = std::chrono::milliseconds(5);
    for (;;) {
        if (auto held = try_lock(resource_name)) return held;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // With 12 ms left the sleeps are about 5, 5 and 2 ms; a deadline already past still gets
        // one attempt.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
    }
}

std::shared_ptr<std::mutex> ResourceLocks::lock_of(const std::string& resource_name) {
    std::lock_guard table(table_mutex);
    std::shared_ptr<std::mutex>& entry = locks[resource_name];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}
