#include "agentV2/log/destination.h"

#include "agentV2/log.h"
#include "agentV2/log/file.h"

#include <cstring>
#include <vector>

namespace agent_log {
namespace {

// A thread holding its records for longer (a command waiting on a silent instrument) lets them
// out with its next record, so the log still shows what it is doing.
constexpr auto hold_limit = std::chrono::milliseconds(100);
// Held lines beyond this go out at once: a run of records of huge values costs bounded memory.
constexpr std::size_t held_bytes_limit = 64 * 1024;
// A buffer that a record of a huge value made larger is given back once written.
constexpr std::size_t kept_capacity = 2 * held_bytes_limit;

thread_local int hold_depth = 0;       // HeldRecords of the thread that are alive
thread_local bool left_lines = false;  // the thread held lines since it last wrote them out

// Guarded by log_mutex(). Leaked, like the destinations: detached threads may log while the
// process exits.
std::vector<Destination*>& destinations() {
    static auto* const instance = new std::vector<Destination*>;
    return *instance;
}

class StderrDestination final : public Destination {
protected:
    void write_locked(const char* data, std::size_t size) override { write_stderr(data, size); }
};

}  // namespace

std::mutex& log_mutex() {
    // Leaked: threads may log while the process exits.
    static auto* const instance = new std::mutex;
    return *instance;
}

Destination::Destination() {
    const std::lock_guard lock(log_mutex());
    destinations().push_back(this);
}

std::size_t Destination::append_locked(std::string_view line) {
    const std::size_t line_start = lines.size();
    lines.append(line.data(), line.data() + line.size());
    return line_start;
}

void Destination::line_added_locked(std::size_t line_start, spdlog::log_clock::time_point time) {
    if (line_start == 0) first_held = time;
    if (hold_depth == 0 || lines.size() >= held_bytes_limit || time - first_held >= hold_limit) return write_out_locked();
    left_lines = true;
}

void Destination::write_out_locked() {
    if (lines.size() > 0) write_locked(lines.data(), lines.size());
    lines.clear();
    if (lines.capacity() > kept_capacity) lines = spdlog::memory_buf_t();
}

void Destination::write_front_locked(std::size_t size) {
    if (size == lines.size()) return write_out_locked();
    if (size > 0) write_locked(lines.data(), size);
    const std::size_t rest = lines.size() - size;
    std::memmove(lines.data(), lines.data() + size, rest);
    lines.resize(rest);
}

Destination& stderr_destination() {
    static auto* const instance = new StderrDestination;
    return *instance;
}

HeldRecords::HeldRecords() { ++hold_depth; }

HeldRecords::~HeldRecords() {
    if (--hold_depth == 0) write_own_held_records();
}

void write_own_held_records() {
    if (!left_lines) return;
    left_lines = false;
    write_held_records();
}

void write_held_records() {
    const std::lock_guard lock(log_mutex());
    for (Destination* destination : destinations()) destination->write_out_locked();
}

}  // namespace agent_log
