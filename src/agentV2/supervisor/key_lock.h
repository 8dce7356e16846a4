#pragma once
// One agent per key among this user's agents on this machine. Two agents with one key would
// knock each other off the broker (a client identifier connects once), and with reconnecting
// they would go on replacing each other for ever. Each running agent holds a lock file for its
// key in the settings folder; the system drops the lock when the process ends, however it ends.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

class KeyInUse : public std::runtime_error {
public:
    KeyInUse(const std::string& message, long holder) : std::runtime_error(message), holder(holder) {}
    const long holder;  // its process number; 0 when the holder did not say
};

class KeyLock {
public:
    // Takes the lock of `key` in `folder` without waiting. Throws KeyInUse when another agent
    // holds it, std::runtime_error when the lock file cannot be made.
    KeyLock(const std::filesystem::path& folder, std::string_view key);
    ~KeyLock();
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

    // The file that stands for `key` in `folder`.
    static std::filesystem::path path(const std::filesystem::path& folder, std::string_view key);
    // The status file of the agent that holds that lock, beside it.
    static std::filesystem::path status_path(const std::filesystem::path& folder, std::string_view key);
    // Whether an agent holds the lock file at `lock_file`. Looks without taking it for longer
    // than a moment.
    static bool held(const std::filesystem::path& lock_file);

private:
    // The refusal when `holder` holds `key`.
    static KeyInUse in_use(std::string_view key, long holder);

    std::intptr_t handle;  // a file descriptor, or a Windows file handle
};
