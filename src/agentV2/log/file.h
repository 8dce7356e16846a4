#pragma once
// The operating system's side of the log outputs: a file opened for appending that may be
// renamed while open, and the standard error stream. Failures are returned, never thrown.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace agent_log {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens (creating) path for appending; closes what was open before. Every write lands at
    // the file's end, also when another handle appends to it. Windows refuses to rename a file
    // that a handle holds unless every handle allows it: these do.
    std::error_code open(const std::filesystem::path& path);
    void close();
    bool is_open() const;
    void write(const char* data, std::size_t size);  // a failed write is lost
    std::uint64_t size() const;                        // 0 when unknown

private:
#if defined(_WIN32)
    void* handle = nullptr;
#else
    int fd = -1;
#endif
};

// Replaces `to` by `from`; `from` may be open.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Unconverted bytes to the standard error stream; lost when it is closed.
void write_stderr(const char* data, std::size_t size);

}  // namespace agent_log
