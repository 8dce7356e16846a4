#include "agentV2/log_sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

namespace agent_log {

// What the file outputs of one path share.
struct LiveFile {
    std::mutex mutex;  // guards the fields below and is held across each write and rotation
    std::uint64_t size = 0;
    std::uint64_t generation = 0;  // counts rotations
    bool failure_reported = false;
};

namespace {

LiveFile& live_file(const std::filesystem::path& path) {
    // Leaked with the channels that use it: threads may log during exit.
    static auto* const files = new std::map<std::string, LiveFile>;
    static auto* const files_mutex = new std::mutex;  // guards files
    std::lock_guard lock(*files_mutex);
    return (*files)[path.string()];
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the line is lost for this output only
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

int open_append(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::filesystem::path backup(const std::filesystem::path& path, int n) {
    return path.string() + "." + std::to_string(n);
}

}  // namespace

void StderrSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_all(STDERR_FILENO, line.data(), line.size());
}

std::shared_ptr<RotatingFileSink> RotatingFileSink::open(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes, int backups) {
    LiveFile& live = live_file(path);
    std::lock_guard lock(live.mutex);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    const int fd = error ? -1 : open_append(path);
    if (fd < 0) {
        if (!error) error = std::error_code(errno, std::generic_category());
        if (!live.failure_reported) {
            const std::string line = "orvanta-agent: cannot open the log file " + path.string() + ": " +
                                     error.message() + "; logging to the console only\n";
            write_all(STDERR_FILENO, line.data(), line.size());
            live.failure_reported = true;
        }
        return nullptr;
    }
    live.size = file_size(fd);
    return std::make_shared<RotatingFileSink>(path, max_bytes, backups, live, fd);
}

RotatingFileSink::RotatingFileSink(const std::filesystem::path& path, std::uint64_t max_bytes,
                                   int backups, LiveFile& live, int fd)
    : path(path), max_bytes(max_bytes), backups(backups), live(live), fd(fd), generation(live.generation) {}

RotatingFileSink::~RotatingFileSink() {
    if (fd >= 0) ::close(fd);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::lock_guard lock(live.mutex);
    if (generation != live.generation) reopen_locked();
    if (live.size > 0 && live.size + line.size() >= max_bytes) rotate_locked();
    if (fd < 0) return;
    write_all(fd, line.data(), line.size());
    live.size += line.size();
}

// Another output rotated the file: follow it to the new live file.
void RotatingFileSink::reopen_locked() {
    if (fd >= 0) ::close(fd);
    fd = open_append(path);
    generation = live.generation;
}

void RotatingFileSink::rotate_locked() {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    for (int n = backups - 1; n >= 1; --n) {
        if (std::filesystem::exists(backup(path, n), ignored))
            std::filesystem::rename(backup(path, n), backup(path, n + 1), ignored);
    }
    std::filesystem::rename(path, backup(path, 1), ignored);
    fd = open_append(path);
    live.size = fd >= 0 ? file_size(fd) : 0;
    generation = ++live.generation;
}

}  // namespace agent_log
