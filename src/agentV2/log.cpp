#include "agentV2/log.h"

#include "agentV2/log_sinks.h"

#include <spdlog/pattern_formatter.h>

#include <cstdlib>

namespace agent_log {
namespace {

// spdlog writes "warning"; the lines carry DEBUG, INFO, WARNING, ERROR.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG",    "INFO", "WARNING",
                                                     "ERROR", "CRITICAL", "OFF"};
        const std::string_view name = names[msg.level];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> line_format() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevelFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %! - %v");
    return formatter;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::filesystem::path log_directory() {
    if (std::getenv("APPDATA")) return env("APPDATA") + "/OrvantaAgent/logs";
    std::string state = env("XDG_STATE_HOME");
    if (state.empty()) state = env("HOME") + "/.local/state";
    return state + "/OrvantaAgent/logs";
}

Logger get_logger(const std::string& name, const std::filesystem::path& directory, std::uint64_t max_bytes) {
    auto logger = std::make_shared<spdlog::logger>(name);
    logger->set_level(spdlog::level::debug);

    auto console = std::make_shared<StderrSink>();
    console->set_level(spdlog::level::debug);
    console->set_formatter(line_format());
    logger->sinks().push_back(std::move(console));

    if (auto file = RotatingFileSink::open(directory / file_name, max_bytes, backup_count)) {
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
