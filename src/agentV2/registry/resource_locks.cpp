#include "agentV2/registry/resource_locks.h"

ResourceLocks::Guard ResourceLocks::lock(const std::string& resource_name) {
    std::shared_ptr<std::timed_mutex> lock = lock_of(resource_name);
    std::unique_lock held(*lock);
    return Guard(std::move(lock), std::move(held));
}

std::optional<ResourceLocks::Guard> ResourceLocks::try_lock(const std::string& resource_name) {
    std::shared_ptr<std::timed_mutex> lock = lock_of(resource_name);
    std::unique_lock held(*lock, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), std::move(held));
}

std::optional<ResourceLocks::Guard> ResourceLocks::try_lock_until(const std::string& resource_name,
                                                                  std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<std::timed_mutex> lock = lock_of(resource_name);
    std::unique_lock held(*lock, deadline);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), std::move(held));
}

std::shared_ptr<std::timed_mutex> ResourceLocks::lock_of(const std::string& resource_name) {
    std::lock_guard table(table_mutex);
    std::shared_ptr<std::timed_mutex>& entry = locks[resource_name];
    if (!entry) entry = std::make_shared<std::timed_mutex>();
    return entry;
}
