/*
 * Formats a log record by appending its parts to the caller's buffer one after another. The text
 * for the current second is kept in the object and reused, with the milliseconds added fresh for
 * each record. This state has no lock of its own, so calls on one object must not overlap.
 */
#include "agentV2/log_line.h"

#include "json/json.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>

#include <ctime>
#include <string>
#include <string_view>

namespace agent_log {
namespace {

// The level's number picks the name, so the entries must follow the order of spdlog's levels.
constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};

void append(spdlog::memory_buf_t& dest, spdlog::string_view_t text) { dest.append(text.data(), text.data() + text.size()); }

// Outside text is escaped where it is logged; this keeps any record that still carries a line
// break or a terminal control (an exception's text, say) on its one line.
void append_one_line(spdlog::memory_buf_t& dest, spdlog::string_view_t text) {
    const std::string_view message(text.data(), text.size());
    // Text that needs no escaping goes straight to the buffer, without a temporary string.
    if (!json::needs_log_escape(message)) return append(dest, text);
    const std::string escaped = json::log_safe(message, std::string::npos);
    append(dest, escaped);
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
        // The returned length leaves out the closing null; the text is 20 characters for a
        // four-digit year, within the 32 of the buffer.
        cached_length = std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S,", &local);
    }
    dest.append(cached_text, cached_text + cached_length);
    const auto millis = duration_cast<milliseconds>(msg.time - second).count();
    // Pads with zeros: 42 milliseconds become "042".
    const char digits[] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
    dest.append(digits, digits + 3);
    append(dest, " - ");
    append(dest, msg.logger_name);
    append(dest, " - ");
    append(dest, level_names[msg.level]);
    append(dest, " - ");
    // A record logged without a source location has a null function name; its field stays empty
    // between the two separators.
    append(dest, msg.source.funcname ? msg.source.funcname : "");
    append(dest, " - ");
    append_one_line(dest, msg.payload);
    append(dest, SPDLOG_EOL);
}

}  // namespace agent_log
