#include "agentV2/supervisor/key_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long holder_of(int fd) {
    char text[32] = {};
    const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
    return size > 0 ? std::atol(text) : 0;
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

}  // namespace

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
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open the lock file {}: {}", file.string(), std::strerror(errno)));
    if (!take(fd)) {
        const int reason = errno;
        const long holder = reason == EWOULDBLOCK ? holder_of(fd) : 0;
        ::close(fd);
        if (reason != EWOULDBLOCK)
            throw std::runtime_error(fmt::format("cannot lock {}: {}", file.string(), std::strerror(reason)));
        throw in_use(key, holder);
    }
    handle = fd;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Failing, only the holder's process number would be missing from a refusal; the lock stands.
    [[maybe_unused]] const bool noted = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) >= 0;
}

KeyLock::~KeyLock() { ::close(static_cast<int>(handle)); }
