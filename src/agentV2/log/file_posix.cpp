/*
 * Puts the log's file and standard error on POSIX descriptors. Opening and renaming hand errno
 * back as an error code, while both kinds of output go through one write loop that returns
 * nothing.
 */
#include "agentV2/log/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace agent_log {
namespace {

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal came before any byte was taken, so the same bytes are tried again; another
            // error drops the rest.
            if (errno == EINTR) continue;
            return;
        }
        // The kernel may take fewer bytes than asked: after 300 of 500, the next round sends the
        // remaining 200.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

std::error_code AppendFile::open(const std::filesystem::path& path) {
    close();
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
}

void AppendFile::close() {
    if (fd >= 0) ::close(fd);
    // Makes a second close, such as the destructor's, do nothing.
    fd = -1;
}

bool AppendFile::is_open() const { return fd >= 0; }

void AppendFile::write(const char* data, std::size_t size) {
    if (fd >= 0) write_all(fd, data, size);
}

std::uint64_t AppendFile::size() const {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code()
                                                   : std::error_code(errno, std::generic_category());
}

void write_stderr(const char* data, std::size_t size) { write_all(STDERR_FILENO, data, size); }

}  // namespace agent_log
