#include "agent.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/log.h"
#include "agentV2/supervisor/key_lock.h"
#include "agentV2/supervisor/session_supervisor.h"
#include "config/broker.h"
#include "config/config.h"
#include "config/file_io.h"
#include "json/json.h"
#include "stop_request.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace agentd {

namespace {

struct Settings {
    std::string host;
    std::string key;
};

// The host and key of the settings file; throws with a message naming what is wrong.
Settings read_settings(const std::filesystem::path& path) {
    const json::Value settings = config::read(path);
    const std::string shown = config::detail::shown(path);
    if (!settings.is_object()) throw std::runtime_error(shown + " does not hold a JSON object");
    auto text = [&](const char* name) {
        const json::Value* value = settings.find(name);
        if (!value || !value->is_string() || value->as_string().empty()) {
            throw std::runtime_error(shown + ": \"" + name + "\" is missing or empty; set the broker host and the agent key there or with the control panel");
        }
        return value->as_string();
    };
    return {text("host"), text("key")};
}

// Why the agent does not start, as one ERROR record: on stderr for whoever started it, and in the
// log file for whoever reads the service's log later.
int cannot_start(int status, const std::string& reason) {
    LOG_ERROR(agent_log::channels().agentmqtt, "Error occurred. orvanta-agentd does not start: {}", json::log_safe(reason));
    return status;
}

}  // namespace

int run(const char* program, void (*take_over_stop_requests)()) {
    Settings settings;
    AgentMqtt::Options options;
    // Kept as a path: on Windows its text form would not name a folder outside the ANSI code page.
    std::filesystem::path config_path;
    try {
        config_path = config::settings_path();
        settings = read_settings(config_path);
        if (auto broker = config::read_broker_settings(config::broker_settings_path(config_path))) options.broker = std::move(*broker);
    } catch (const std::exception& error) {
        return cannot_start(exit_bad_settings, error.what());
    }

    const std::string& key = settings.key;
    if (const auto refusal = agent_key::refusal(key)) {
        return cannot_start(exit_bad_settings, config::detail::shown(config_path) + ": " + refusal->reason);
    }
    if (agent_key::has_outer_white_space(key)) {
        LOG_WARNING(agent_log::channels().agentmqtt,
                    "The agent key {} begins or ends with white space; it is used exactly as it stands.",
                    agent_key::shown(key));
    }
    if (agent_key::may_alias(key)) {
        LOG_WARNING(agent_log::channels().agentmqtt,
                    "The agent key {} contains '/' or '.'; some brokers map '/' to '.', and there a key that differs "
                    "from it only in these characters addresses the same agent.",
                    agent_key::shown(key));
    }

    take_over_stop_requests();

    std::shared_ptr<SessionSupervisor> supervisor;
    try {
        const std::filesystem::path folder = config_path.parent_path();
        auto key_lock = std::make_unique<KeyLock>(folder, key);
        supervisor = std::make_shared<SessionSupervisor>(
            SessionSettings{key, settings.host, key, "resultTestTopic", options}, std::move(key_lock));
        supervisor->publish_status(std::make_shared<StatusFile>(
            KeyLock::status_path(folder, key),
            StatusFile::Agent{program, ::getpid(), key, settings.host + ":" + std::to_string(options.broker.port)}));
    } catch (const KeyInUse& error) {
        return cannot_start(exit_bad_settings, error.what());
    } catch (const std::exception& error) {
        return cannot_start(exit_cannot_start, std::string("cannot start the agent: ") + error.what());
    }

    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // Detached: after a stop request, the agent is waited for only so long.
    std::thread([supervisor, finished = std::move(finished)]() mutable {
        supervisor->run();
        finished.set_value();
    }).detach();

    stop_request::wait();
    supervisor->stop();
    done.wait_for(stop_grace);
    return exit_stopped;
}

void end(int status) {
    // A command still running after the grace has its records written out here.
    agent_log::write_held_records();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace agentd
