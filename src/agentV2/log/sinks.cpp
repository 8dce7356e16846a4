#include "agentV2/log/sinks.h"

#include "agentV2/log/destination.h"
#include "agentV2/log/file.h"

#include <spdlog/details/os.h>

#include <map>
#include <string>
#include <system_error>

namespace agent_log {

// The file of one path, shared by the outputs of both channels.
class LiveFile final : public Destination {
public:
    // Guarded by log_mutex().
    AppendFile file;
    std::uint64_t size = 0;  // written so far; the held lines come on top
    int outputs = 0;         // that write to it
    bool failure_reported = false;

protected:
    void write_locked(const char* data, std::size_t count) override {
        if (!file.is_open()) return;
        file.write(data, count);  // a failed write is lost for this output only
        size += count;
    }
};

namespace {

LiveFile& live_file(const std::filesystem::path& path) {
    // Leaked with the channels that use it: threads may log during exit.
    static auto* const files = new std::map<std::string, LiveFile>;
    static auto* const files_mutex = new std::mutex;  // guards files
    std::lock_guard lock(*files_mutex);
    return (*files)[path.string()];
}

std::filesystem::path backup(const std::filesystem::path& path, int n) {
    std::filesystem::path name = path;
    name += "." + std::to_string(n);
    return name;
}

}  // namespace

void LineOutput::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::lock_guard lock(log_mutex());
    write_line(std::string_view(line.data(), line.size()), msg.time);
}

StderrSink::StderrSink() : console(stderr_destination()) {}

void StderrSink::write_line(std::string_view line, spdlog::log_clock::time_point time) {
    const std::size_t line_start = console.append_locked(line);
    console.line_added_locked(line_start, time);
}

std::shared_ptr<RotatingFileSink> RotatingFileSink::open(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes, int backups) {
    LiveFile& live = live_file(path);
    const std::lock_guard lock(log_mutex());
    if (live.file.is_open()) return std::make_shared<RotatingFileSink>(path, max_bytes, backups, live);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (!error) error = live.file.open(path);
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
    live.size = live.file.size();
    return std::make_shared<RotatingFileSink>(path, max_bytes, backups, live);
}

// Under log_mutex(), held by open().
RotatingFileSink::RotatingFileSink(const std::filesystem::path& path, std::uint64_t max_bytes,
                                   int backups, LiveFile& live)
    : path(path), max_bytes(max_bytes), backups(backups), live(live) {
    ++live.outputs;
}

RotatingFileSink::~RotatingFileSink() {
    const std::lock_guard lock(log_mutex());
    if (--live.outputs > 0) return;
    live.write_out_locked();
    live.file.close();
}

void RotatingFileSink::write_line(std::string_view line, spdlog::log_clock::time_point time) {
    std::size_t line_start = live.append_locked(line);
    // The file as it will be: what is written, the lines held before this one, and this one.
    if (live.size + line_start > 0 && live.size + live.lines.size() >= max_bytes) {
        live.write_front_locked(line_start);
        rotate_locked();
        line_start = 0;
    }
    live.line_added_locked(line_start, time);
}

void RotatingFileSink::rotate_locked() {
    live.file.close();
    std::error_code ignored;
    for (int n = backups - 1; n >= 1; --n) {
        if (std::filesystem::exists(backup(path, n), ignored)) rename_replacing(backup(path, n), backup(path, n + 1));
    }
    rename_replacing(path, backup(path, 1));
    live.file.open(path);
    live.size = live.file.size();
}

}  // namespace agent_log
