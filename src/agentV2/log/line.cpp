/*
 * Builds the text line of a log record at the end of the caller's buffer. The date and time down
 * to the second are kept between calls and redone when the second changes; the other parts are
 * gathered as views, measured together and copied in order. The kept text is changed without a
 * lock, so two threads must not format with one object at the same time.
 */
#include "agentV2/log/line.h"

#include "json/json.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace agent_log {
namespace {

// Indexed by the record's level number, so the order must stay that of spdlog's levels, trace (0)
// to off (6).
constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};

// Outside text is escaped where it is logged; this keeps any record that still carries a line
// break or a terminal control (an exception's text, say) on its one line.
std::string_view one_line(std::string_view message, std::string& escaped) {
    // The usual message is passed through as a view, without a copy.
    if (!json::needs_log_escape(message)) return message;
    escaped = json::log_safe(message, std::string::npos);
    return escaped;
}

}  // namespace

void LineFormat::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto second = time_point_cast<seconds>(msg.time);
    if (second != cached_second) {
        cached_second = second;
        const std::time_t time = system_clock::to_time_t(msg.time);
        std::tm local{};
#if defined(_WIN32)
        localtime_s(&local, &time);
#else
        localtime_r(&time, &local);
#endif
        cached_length = std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S,", &local);
    }
    // The part of the time below the cached second: 317 gives the digits 3, 1 and 7.
    const auto millis = duration_cast<milliseconds>(msg.time - second).count();
    const char digits[] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
    // Must outlive the copying below, since the message's view may point into it.
    std::string escaped;
    constexpr std::string_view separator = " - ";
    const std::string_view pieces[] = {
        {cached_text, cached_length},
        {digits, sizeof digits},
        separator,
        {msg.logger_name.data(), msg.logger_name.size()},
        separator,
        level_names[msg.level],
        separator,
        msg.source.funcname ? msg.source.funcname : "",
        separator,
        one_line({msg.payload.data(), msg.payload.size()}, escaped),
        SPDLOG_EOL,
    };
    // One growth of the line, then plain copies.
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::size_t at = dest.size();
    dest.resize(at + size);
    for (const std::string_view piece : pieces) {
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (piece.empty()) continue;
        std::memcpy(dest.data() + at, piece.data(), piece.size());
        at += piece.size();
    }
}

}  // namespace agent_log
