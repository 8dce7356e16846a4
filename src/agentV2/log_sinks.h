#pragma once
// The two outputs of a log channel. Each writes a record with one system call and flushes at once.

#include "agentV2/log_file.h"

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace agent_log {

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
};

struct LiveFile;

// Appends to a file and rotates it by size into <file>.1 ... <file>.<backups>. Outputs of
// several channels on the same path follow each other's rotations, so every line lands in the
// live file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // nullptr when the folder or the file cannot be made; one line on stderr says why.
    static std::shared_ptr<RotatingFileSink> open(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes, int backups);
    RotatingFileSink(const std::filesystem::path& path, std::uint64_t max_bytes, int backups, LiveFile& live);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void reopen_locked();
    void rotate_locked();

    const std::filesystem::path path;
    const std::uint64_t max_bytes;
    const int backups;
    LiveFile& live;
    AppendFile file;
    std::uint64_t generation;  // of the live file that `file` holds
};

}  // namespace agent_log
