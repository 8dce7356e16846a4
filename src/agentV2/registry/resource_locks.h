#pragma once
// One lock per resource name, so that two threads never talk to the same instrument at once
// while different instruments still proceed in parallel.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class ResourceLocks {
public:
    // Holds the lock of one resource name until it goes out of scope.
    class Guard {
    public:
        Guard(std::shared_ptr<std::mutex> lock, std::unique_lock<std::mutex> held)
            : lock_(std::move(lock)), held_(std::move(held)) {}

    private:
        std::shared_ptr<std::mutex> lock_;  // kept alive for as long as it is held
        std::unique_lock<std::mutex> held_;
    };

    // Waits until no other thread holds `resource_name`'s lock.
    Guard lock(const std::string& resource_name);
    // The lock if no other thread holds it, without waiting.
    std::optional<Guard> try_lock(const std::string& resource_name);
    // The lock once no other thread holds it, waiting until `deadline` at the latest.
    std::optional<Guard> try_lock_until(const std::string& resource_name,
                                        std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<std::mutex> lock_of(const std::string& resource_name);

    // Guards `locks` only; never held while a resource lock is awaited.
    std::mutex table_mutex;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};
