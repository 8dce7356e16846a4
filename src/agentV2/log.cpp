#include "agentV2/log.h"

#include "agentV2/log/destination.h"
#include "agentV2/log/line.h"
#include "agentV2/log/sinks.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace agent_log {
namespace {

namespace fmt_lib = spdlog::fmt_lib;  // for SPDLOG_LOGGER_CATCH, as in spdlog's own logger

constexpr std::size_t kept_line_capacity = 64 * 1024;

thread_local KeptRecords* keeping = nullptr;  // of the innermost KeepRecords of the thread

// A record reaches every output of its channel before another record reaches any output, so
// stderr and the file get the lines of all threads in the same order. Its line is formatted once,
// for all the outputs that take lines.
class Channel final : public spdlog::logger {
public:
    using spdlog::logger::logger;

    // A kept record, written now.
    void write_kept(const spdlog::details::log_msg& msg) { sink_it_(msg); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (keeping) return keep(msg);
        const std::lock_guard lock(log_mutex());
        bool formatted = false;
        known.resize(sinks_.size());
        for (std::size_t i = 0; i < sinks_.size(); ++i) {
            const auto& sink = sinks_[i];
            if (!sink->should_log(msg.level)) continue;
            SPDLOG_TRY {
                LineOutput* const output = line_output(i);
                if (!output) {
                    sink->log(msg);
                    continue;
                }
                if (!formatted) {
                    line.clear();
                    format.format(msg, line);
                    formatted = true;
                }
                output->write_line(std::string_view(line.data(), line.size()), msg.time);
            }
            SPDLOG_LOGGER_CATCH(msg.source)
        }
        // A line that a record of huge values made large gives its memory back.
        if (line.capacity() > kept_line_capacity) line = spdlog::memory_buf_t();
        if (should_flush_(msg)) flush_();
    }

private:
    void keep(const spdlog::details::log_msg& msg);

    // The sink at `i` as an output that takes lines, or nullptr; looked up again only when the
    // sink at `i` changed.
    LineOutput* line_output(std::size_t i) {
        Known& entry = known[i];
        if (entry.sink != sinks_[i]) entry = {sinks_[i], dynamic_cast<LineOutput*>(sinks_[i].get())};
        return entry.output;
    }

    // Guarded by log_mutex().
    LineFormat format;
    spdlog::memory_buf_t line;
    struct Known {
        spdlog::sink_ptr sink;  // held, so that no other sink can take its address
        LineOutput* output = nullptr;
    };
    std::vector<Known> known;  // of the sinks as last seen
};

}  // namespace

struct KeptRecordAccess {
    static void add(KeptRecords& kept, spdlog::logger* channel, const spdlog::details::log_msg& msg) {
        kept.records.push_back({channel, msg.level, msg.time, msg.source, msg.thread_id,
                                std::string(msg.payload.data(), msg.payload.size())});
    }
};

namespace {

void Channel::keep(const spdlog::details::log_msg& msg) { KeptRecordAccess::add(*keeping, this, msg); }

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

void KeptRecords::write() {
    for (const Record& record : records) {
        spdlog::details::log_msg msg(record.time, record.source, record.channel->name(), record.level,
                                     spdlog::string_view_t(record.payload.data(), record.payload.size()));
        msg.thread_id = record.thread_id;
        // Every channel is made by get_logger().
        static_cast<Channel*>(record.channel)->write_kept(msg);
    }
    records.clear();
}

KeepRecords::KeepRecords(KeptRecords& kept) : outer(keeping) { keeping = &kept; }

KeepRecords::~KeepRecords() { keeping = outer; }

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
    console->set_formatter(std::make_unique<LineFormat>());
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
        file->set_formatter(std::make_unique<LineFormat>());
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
