#pragma once
// The two outputs of a log channel. Each adds a record's line to the lines of its destination,
// which the outputs of both channels share, and writes them out at once unless the calling
// thread holds its records (HeldRecords).

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace agent_log {

// An output of a channel. The channel hands its outputs the record's line, formatted once for
// all of them.
class LineOutput : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    // Under log_mutex().
    virtual void write_line(std::string_view line, spdlog::log_clock::time_point time) = 0;

protected:
    // A record given to the output itself, not by its channel: formatted here.
    void sink_it_(const spdlog::details::log_msg& msg) final;
    void flush_() final {}
};

class Destination;

class StderrSink final : public LineOutput {
public:
    StderrSink();
    void write_line(std::string_view line, spdlog::log_clock::time_point time) override;

private:
    Destination& console;
};

class LiveFile;

// Appends to a file and rotates it by size into <file>.1 ... <file>.<backups>. The outputs of
// both channels on one path write through one handle, so a rotation by either holds for both.
class RotatingFileSink final : public LineOutput {
public:
    // nullptr when the folder or the file cannot be made; one line on stderr says why.
    static std::shared_ptr<RotatingFileSink> open(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes, int backups);
    RotatingFileSink(const std::filesystem::path& path, std::uint64_t max_bytes, int backups, LiveFile& live);
    // The last output of a path writes out its held lines and closes the file.
    ~RotatingFileSink() override;

    void write_line(std::string_view line, spdlog::log_clock::time_point time) override;

private:
    void rotate_locked();

    const std::filesystem::path path;
    const std::uint64_t max_bytes;
    const int backups;
    LiveFile& live;
};

}  // namespace agent_log
