#include "agentV2/log/file.h"

#include <windows.h>

namespace agent_log {
namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

void write_all(HANDLE handle, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

}  // namespace

std::error_code AppendFile::open(const std::filesystem::path& path) {
    close();
    // Append-only access puts every write at the end of the file. Sharing delete lets another
    // agent process rename the file while this handle is open.
    HANDLE opened = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    handle = opened;
    return {};
}

void AppendFile::close() {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

bool AppendFile::is_open() const { return handle != nullptr; }

void AppendFile::write(const char* data, std::size_t size) {
    if (handle) write_all(handle, data, size);
}

std::uint64_t AppendFile::size() const {
    LARGE_INTEGER size{};
    return handle && GetFileSizeEx(handle, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? std::error_code() : last_error();
}

// WriteFile, not the C runtime, which would turn each LF of a line ending in CR LF into CR LF.
void write_stderr(const char* data, std::size_t size) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle && handle != INVALID_HANDLE_VALUE) write_all(handle, data, size);
}

}  // namespace agent_log
