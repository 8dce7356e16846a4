#pragma once
// Log channels of the agent core: one console and one rotating file output per channel.

#include "agentV2/log/message.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace agent_log {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr std::uint64_t default_max_bytes = 10'000'000'000;
inline constexpr int backup_count = 30;
inline constexpr const char* file_name = "orvanta-agent.log";

// $APPDATA/OrvantaAgent/logs, or ${XDG_STATE_HOME:-$HOME/.local/state}/OrvantaAgent/logs.
// Empty when none of them is set: the channels then log to the console only.
std::filesystem::path log_directory();

// Creates the channel `name` writing to stderr and to <directory>/orvanta-agent.log.
Logger get_logger(const std::string& name, const std::filesystem::path& directory = log_directory(),
                  std::uint64_t max_bytes = default_max_bytes);

// The two channels of the core, created on first use in their fixed order and never destroyed,
// so that background threads may log while the process exits.
struct Channels {
    Logger agentvisa;
    Logger agentmqtt;
};
const Channels& channels();

// While one lives, the records its thread logs wait in memory, and each output writes them with
// one write when the outermost one ends: the network thread holds the records of a message until
// it is done. A record of another thread meanwhile writes the held ones out before itself, so
// every output keeps the order of the logging calls. Held records also go out with the next
// record once the first is 100 ms old, and at once past 64 KiB.
class HeldRecords {
public:
    HeldRecords();
    ~HeldRecords();
    HeldRecords(const HeldRecords&) = delete;
    HeldRecords& operator=(const HeldRecords&) = delete;
};

// Records set aside by KeepRecords, to be written later in one piece: a collection writes each
// resource's records in the listing's order, whichever resource's probe ends first.
class KeptRecords {
public:
    // Writes the records with the times they were made at, and forgets them.
    void write();
    bool empty() const { return records.empty(); }

private:
    friend class KeepRecords;
    friend struct KeptRecordAccess;
    struct Record {
        spdlog::logger* channel;  // a channel of get_logger(), which lives as long as its records
        spdlog::level::level_enum level;
        spdlog::log_clock::time_point time;
        spdlog::source_loc source;
        std::size_t thread_id;
        std::string payload;
    };
    std::vector<Record> records;
};

// While one lives, the records its thread logs go to `kept` instead of the outputs.
class KeepRecords {
public:
    explicit KeepRecords(KeptRecords& kept);
    ~KeepRecords();
    KeepRecords(const KeepRecords&) = delete;
    KeepRecords& operator=(const KeepRecords&) = delete;

private:
    KeptRecords* const outer;  // restored at the end
};

// Writes out the records every thread holds: before the process ends without its destructors.
// A normal exit does it by itself.
void write_held_records();
// The same, when the calling thread holds records.
void write_own_held_records();

}  // namespace agent_log

namespace agent_log {

// Logs a record through `logger`; what the macros below call.
template <class... Args>
void record(const Logger& logger, spdlog::source_loc where, spdlog::level::level_enum level,
            spdlog::format_string_t<Args...> format, Args&&... args) {
    if (!logger->should_log(level)) return;
    if constexpr ((detail::quick_argument_v<std::remove_cvref_t<Args>> && ...)) {
        spdlog::memory_buf_t text;
        const spdlog::string_view_t format_view = format;
        const std::string_view format_text(format_view.data(), format_view.size());
        bool written = false;
        if constexpr (sizeof...(Args) == 0) {
            written = detail::quick_message(text, format_text, nullptr, 0);
        } else {
            const detail::QuickPiece pieces[] = {detail::QuickPiece(args)...};
            written = detail::quick_message(text, format_text, pieces, sizeof...(Args));
        }
        if (written) return logger->log(where, level, spdlog::string_view_t(text.data(), text.size()));
    }
    logger->log(where, level, format, std::forward<Args>(args)...);
}

}  // namespace agent_log

// The operation field of each line comes from the calling function's name.
#define LOG_DEBUG(logger, ...) LOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(logger, ...) LOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(logger, ...) LOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(logger, ...) LOG_AT(logger, spdlog::level::err, __VA_ARGS__)
// A level chosen at run time (spdlog::level::warn, ...), for news told once and repeats told quietly.
#define LOG_AT(logger, level, ...) LOG_FOR(SPDLOG_FUNCTION, logger, level, __VA_ARGS__)
// As LOG_AT, for a record that belongs to the operation named `operation`.
#define LOG_FOR(operation, logger, level, ...) \
    ::agent_log::record(logger, spdlog::source_loc{__FILE__, __LINE__, operation}, level, __VA_ARGS__)
