#include "agentV2/key_lock.h"

#include "agentV2/agent_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

// FNV-1a: keys may be 64 KiB long and hold any character, file names may not.
std::uint64_t fingerprint(std::string_view key) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A status command looks at the lock for a moment (KeyLock::held): that is no agent, so a lock
// still taken after a few tries is.
bool take(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || attempt == 4) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

pid_t holder_of(int fd) {
    char text[32] = {};
    const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
    return size > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

std::filesystem::path KeyLock::path(const std::filesystem::path& folder, std::string_view key) {
    return folder / fmt::format("agent-key-{:016x}.lock", fingerprint(key));
}

std::filesystem::path KeyLock::status_path(const std::filesystem::path& folder, std::string_view key) {
    return folder / fmt::format("agent-key-{:016x}.status", fingerprint(key));
}

// A shared lock that can be had means no agent holds the exclusive one. It is let go at once;
// an agent starting in that moment waits for it (see the constructor).
bool KeyLock::held(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

KeyLock::KeyLock(const std::filesystem::path& folder, std::string_view key) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path file = path(folder, key);
    // Close-on-exec: a child process must not carry the lock on after this agent has ended.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open the lock file {}: {}", file.string(), std::strerror(errno)));
    if (!take(fd)) {
        const int reason = errno;
        const pid_t holder = reason == EWOULDBLOCK ? holder_of(fd) : 0;
        ::close(fd);
        if (reason != EWOULDBLOCK)
            throw std::runtime_error(fmt::format("cannot lock {}: {}", file.string(), std::strerror(reason)));
        throw KeyInUse(fmt::format("the agent key {} is already served by another agent of this user on this "
                                   "machine{}; stop that agent first or use another key",
                                   agent_key::shown(key), holder ? fmt::format(" (process {})", holder) : ""),
                       holder);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Failing, only the holder's process number would be missing from a refusal; the lock stands.
    [[maybe_unused]] const bool noted = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) >= 0;
}

KeyLock::~KeyLock() { ::close(fd); }
