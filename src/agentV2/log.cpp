#include "agentV2/log.h"

#include "agentV2/log_sinks.h"
#include "json/json.h"

#include <spdlog/details/os.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

namespace agent_log {
namespace {

// "2021-03-15 09:15:42,317 - agentvisa - WARNING - open_resource - message". Written by hand:
// every record is formatted once per output, and the date changes only once a second.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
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
        dest.append(cached_text, cached_text + cached_length);
        const auto millis = duration_cast<milliseconds>(msg.time - second).count();
        const char digits[] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                               static_cast<char>('0' + millis % 10)};
        dest.append(digits, digits + 3);
        append(dest, " - ");
        append(dest, msg.logger_name);
        append(dest, " - ");
        append(dest, level_names[msg.level]);
        append(dest, " - ");
        append(dest, msg.source.funcname ? msg.source.funcname : "");
        append(dest, " - ");
        append_one_line(dest, msg.payload);
        append(dest, SPDLOG_EOL);
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

private:
    static constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};

    static void append(spdlog::memory_buf_t& dest, spdlog::string_view_t text) {
        dest.append(text.data(), text.data() + text.size());
    }

    // Outside text is escaped where it is logged; this keeps any record that still carries a line
    // break or a terminal control (an exception's text, say) on its one line.
    static void append_one_line(spdlog::memory_buf_t& dest, spdlog::string_view_t text) {
        const std::string_view message(text.data(), text.size());
        if (!json::needs_log_escape(message)) return append(dest, text);
        const std::string escaped = json::log_safe(message, std::string::npos);
        append(dest, escaped);
    }

    std::chrono::system_clock::time_point cached_second{};
    char cached_text[32]{};
    std::size_t cached_length = 0;
};

std::unique_ptr<spdlog::formatter> line_format() { return std::make_unique<LineFormatter>(); }

// A record reaches every output of its channel before another record reaches any output, so
// stderr and the file get the lines of all threads in the same order.
class Channel final : public spdlog::logger {
public:
    using spdlog::logger::logger;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Leaked, like the channels: threads may log while the process exits.
        static auto* const records_mutex = new std::mutex;  // orders the records of all channels
        const std::lock_guard lock(*records_mutex);
        spdlog::logger::sink_it_(msg);
    }
};

// A variable of the environment as a path, std::nullopt when unset. Windows gives it in full only
// in its wide form: a user name outside the ANSI code page would not survive the narrow one.
std::optional<std::filesystem::path> env(const char* name) {
#if defined(_WIN32)
    const std::wstring wide_name(name, name + std::strlen(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
#else
    const char* value = std::getenv(name);
#endif
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path log_directory() {
    // Plain concatenation: Windows takes the forward slashes after its own backslashes.
    if (auto appdata = env("APPDATA")) return *appdata += "/OrvantaAgent/logs";
    std::filesystem::path state = env("XDG_STATE_HOME").value_or("");
    if (state.empty()) {
        const std::filesystem::path home = env("HOME").value_or("");
        if (home.empty()) return {};  // never a folder under /
        (state = home) += "/.local/state";
    }
    return state += "/OrvantaAgent/logs";
}

Logger get_logger(const std::string& name, const std::filesystem::path& directory, std::uint64_t max_bytes) {
    // An exit while a thread holds records (quitting the panel mid-command) keeps them.
    static const bool written_at_exit = std::atexit(write_held_records) == 0;
    (void)written_at_exit;
    auto logger = std::make_shared<Channel>(name);
    logger->set_level(spdlog::level::debug);

    auto console = std::make_shared<StderrSink>();
    console->set_level(spdlog::level::debug);
    console->set_formatter(line_format());
    logger->sinks().push_back(std::move(console));

    if (directory.empty()) {
        // Said once, for the first channel.
        static const bool said = [] {
            const std::string_view line = "orvanta-agent: neither APPDATA nor HOME is set; logging to the console only\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return true;
        }();
        (void)said;
    } else if (auto file = RotatingFileSink::open(directory / file_name, max_bytes, backup_count)) {
        file->set_level(spdlog::level::debug);
        file->set_formatter(line_format());
        logger->sinks().push_back(std::move(file));
    }
    return logger;
}

const Channels& channels() {
    // Leaked on purpose: detached threads may still log while static destructors run.
    static const Channels* const instance = [] {
        auto* created = new Channels;
        created->agentvisa = get_logger("agentvisa");
        created->agentmqtt = get_logger("agentmqtt");
        return created;
    }();
    return *instance;
}

}  // namespace agent_log
