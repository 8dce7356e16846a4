/*
 * Sends log records to standard error and to files that rotate by size. File outputs with the same
 * path text each have their own handle but share one size, rotation count and mutex. Under that
 * mutex, an output first catches up with a rotation made by another, then rotates if the line
 * would reach the limit, and then writes and adds to the shared size.
 */
#include "agentV2/log_sinks.h"

#include <spdlog/details/os.h>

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
    // Creates the entry on first use. Map entries do not move, so the reference stays valid after
    // the lock is released.
    return (*files)[path.string()];
}

std::filesystem::path backup(const std::filesystem::path& path, int n) {
    std::filesystem::path name = path;
    name += "." + std::to_string(n);
    return name;
}

}  // namespace

void StderrSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_stderr(line.data(), line.size());
}

std::shared_ptr<RotatingFileSink> RotatingFileSink::open(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes, int backups) {
    LiveFile& live = live_file(path);
    // Taken before the output is built, because its constructor copies the shared rotation count.
    std::lock_guard lock(live.mutex);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    auto sink = std::make_shared<RotatingFileSink>(path, max_bytes, backups, live);
    if (!error) error = sink->file.open(path);
    if (error) {
        if (!live.failure_reported) {
            const std::u8string shown = path.u8string();
            const std::string line = "orvanta-agent: cannot open the log file " +
                                     std::string(shown.begin(), shown.end()) + ": " + error.message() +
                                     "; logging to the console only" SPDLOG_EOL;
            write_stderr(line.data(), line.size());
            live.failure_reported = true;
        }
        return nullptr;
    }
    // Text left in the file by an earlier run counts toward the limit.
    live.size = sink->file.size();
    return sink;
}

RotatingFileSink::RotatingFileSink(const std::filesystem::path& path, std::uint64_t max_bytes,
                                   int backups, LiveFile& live)
    : path(path), max_bytes(max_bytes), backups(backups), live(live), generation(live.generation) {}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::lock_guard lock(live.mutex);
    // Without this the handle would still write to the file that has since been renamed to a
    // backup.
    if (generation != live.generation) reopen_locked();
    // With a limit of 1000 and 990 bytes written, a 10-byte line rotates first and a 9-byte line
    // does not. An empty file takes a line of any length.
    if (live.size > 0 && live.size + line.size() >= max_bytes) rotate_locked();
    if (!file.is_open()) return;
    file.write(line.data(), line.size());  // a failed write is lost for this output only
    live.size += line.size();
}

// Another output rotated the file: follow it to the new live file.
void RotatingFileSink::reopen_locked() {
    file.open(path);
    generation = live.generation;
}

void RotatingFileSink::rotate_locked() {
    file.close();
    std::error_code ignored;
    // Goes from the highest number down so that no backup is overwritten before it has moved: with
    // three, .2 replaces .3, then .1 becomes .2, and the live file becomes .1.
    for (int n = backups - 1; n >= 1; --n) {
        if (std::filesystem::exists(backup(path, n), ignored)) rename_replacing(backup(path, n), backup(path, n + 1));
    }
    rename_replacing(path, backup(path, 1));
    file.open(path);
    // Asked of the file, since after a failed rename the old one is opened again with its content.
    live.size = file.size();
    // Tells the other outputs to reopen, and spares this one from doing so.
    generation = ++live.generation;
}

}  // namespace agent_log
