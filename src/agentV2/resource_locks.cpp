/*
 * Finds or creates the mutex of a resource name under the table lock, then builds the Guard after
 * releasing it.
 */
#include "agentV2/resource_locks.h"

ResourceLocks::Guard ResourceLocks::lock(const std::string& resource_name) {
    std::shared_ptr<std::mutex> lock;
    {
        std::lock_guard table(table_mutex);
        std::shared_ptr<std::mutex>& entry = locks[resource_name];
        if (!entry) entry = std::make_shared<std::mutex>();
        lock = entry;
    }
    return Guard(std::move(lock));
}
