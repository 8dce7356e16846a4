/*
 * Derives the lock and status file names from a hash of the key, and builds the refusal for a key
 * already taken. Both names carry the same 16 hex digits, so the two files of one key pair up;
 * agents that hashed differently would not see each other's lock.
 */
#include "agentV2/supervisor/key_lock.h"

#include "agentV2/link/agent_key.h"

#include <fmt/format.h>

namespace {

// FNV-1a: keys may be 64 KiB long and hold any character, file names may not.
std::uint64_t fingerprint(std::string_view key) {
    std::uint64_t hash = 14695981039346656037ull;
    // Unsigned, since a negative char would sign-extend and alter the upper bits of the hash.
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::filesystem::path KeyLock::path(const std::filesystem::path& folder, std::string_view key) {
    return folder / fmt::format("agent-key-{:016x}.lock", fingerprint(key));
}

std::filesystem::path KeyLock::status_path(const std::filesystem::path& folder, std::string_view key) {
    return folder / fmt::format("agent-key-{:016x}.status", fingerprint(key));
}

KeyInUse KeyLock::in_use(std::string_view key, long holder) {
    return KeyInUse(fmt::format("the agent key {} is already served by another agent of this user on this "
                                "machine{}; stop that agent first or use another key",
                                agent_key::shown(key), holder ? fmt::format(" (process {})", holder) : ""),
                    holder);
}
