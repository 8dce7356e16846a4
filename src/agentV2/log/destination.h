#pragma once
// Where the lines of the log outputs go: the standard error stream, or one log file. The outputs
// of both channels share their destination, so its lines keep the order of the logging calls.

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace agent_log {

// The one lock of the log: it orders the records of all channels and threads, so every
// destination gets them in the same order, and guards every destination's lines and what it
// writes to. One lock rather than one per destination: a record takes it once.
std::mutex& log_mutex();

// Its members are used under log_mutex().
class Destination {
public:
    // Registered for write_held_records() for the life of the process; never destroyed. Takes
    // log_mutex(): never made under it.
    Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // Lines not yet written.
    spdlog::memory_buf_t lines;

    // Adds `line` at the end of `lines` and returns where it begins.
    std::size_t append_locked(std::string_view line);
    // After the line at `line_start` was appended: writes the lines out, unless the calling
    // thread holds its records (HeldRecords), they are still few and the first is not yet
    // 100 ms old.
    void line_added_locked(std::size_t line_start, spdlog::log_clock::time_point time);
    // Writes `lines` out in one write.
    void write_out_locked();
    // Writes the first `size` bytes of `lines` and keeps the rest.
    void write_front_locked(std::size_t size);

protected:
    // A failed write is lost for this destination only.
    virtual void write_locked(const char* data, std::size_t size) = 0;
    ~Destination() = default;

private:
    spdlog::log_clock::time_point first_held;  // made time of the first line in `lines`
};

// The standard error stream, shared by the console outputs of both channels. Made on first use,
// which must not be under log_mutex().
Destination& stderr_destination();

}  // namespace agent_log
