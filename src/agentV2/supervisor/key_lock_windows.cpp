#include "agentV2/supervisor/key_lock.h"

#include "config/file_io.h"

#include <windows.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace {

// The lock covers a byte far past the end, so that the holder's process number at the start
// stays readable: a Windows lock forbids reading what it covers.
constexpr DWORD lock_offset_high = 0x40000000;

bool lock(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

// A status command looks at the lock for a moment (KeyLock::held): that is no agent, so a lock
// still taken after a few tries is.
bool take(HANDLE file) {
    for (int attempt = 0;; ++attempt) {
        if (lock(file, LOCKFILE_EXCLUSIVE_LOCK)) return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION || attempt == 4) return false;
        Sleep(20);
    }
}

HANDLE open_lock_file(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    // Not inherited: a child process must not carry the lock on after this agent has ended.
    // Shared, so that a refused agent can read who holds the key and a status command can look.
    return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

long holder_of(HANDLE file) {
    char text[32] = {};
    OVERLAPPED at{};
    DWORD size = 0;
    return ReadFile(file, text, sizeof text - 1, &size, &at) && size > 0 ? std::atol(text) : 0;
}

std::string system_message(DWORD code) {
    char* text = nullptr;
    const DWORD size = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = size ? std::string(text, size) : fmt::format("error {}", code);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) message.pop_back();
    return message;
}

}  // namespace

// A shared lock that can be had means no agent holds the exclusive one. It is let go at once;
// an agent starting in that moment waits for it (see the constructor).
bool KeyLock::held(const std::filesystem::path& lock_file) {
    const HANDLE file = open_lock_file(lock_file, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool held = !lock(file, 0) && GetLastError() == ERROR_LOCK_VIOLATION;
    CloseHandle(file);  // lets go of a lock it took
    return held;
}

KeyLock::KeyLock(const std::filesystem::path& folder, std::string_view key) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path file = path(folder, key);
    const HANDLE opened = open_lock_file(file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (opened == INVALID_HANDLE_VALUE)
        throw std::runtime_error(fmt::format("cannot open the lock file {}: {}", config::detail::shown(file),
                                             system_message(GetLastError())));
    if (!take(opened)) {
        const DWORD reason = GetLastError();
        const long holder = reason == ERROR_LOCK_VIOLATION ? holder_of(opened) : 0;
        CloseHandle(opened);
        if (reason != ERROR_LOCK_VIOLATION)
            throw std::runtime_error(fmt::format("cannot lock {}: {}", config::detail::shown(file), system_message(reason)));
        throw in_use(key, holder);
    }
    handle = reinterpret_cast<std::intptr_t>(opened);
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    // Failing, only the holder's process number would be missing from a refusal; the lock stands.
    OVERLAPPED start{};
    DWORD written = 0;
    [[maybe_unused]] const bool noted = SetEndOfFile(opened) && WriteFile(opened, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
}

KeyLock::~KeyLock() { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
