// orvanta-agentd: the agent without a window, for lab machines and service managers. Reads the
// same settings file as the control panel, keeps its broker connection up by itself and stops
// when told to (stop_request.h).
#include "agentV2/link/agent_key.h"
#include "agentV2/supervisor/key_lock.h"
#include "agentV2/log.h"
#include "agentV2/supervisor/session_supervisor.h"
#include "config/broker.h"
#include "config/config.h"
#include "config/file_io.h"
#include "json/json.h"
#include "status_command.h"
#include "stop_request.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr int exit_stopped = 0;
constexpr int exit_cannot_start = 1;
constexpr int exit_bad_settings = 2;

// After a stop request: how long the report being collected and the command being processed may take
// to go out before the process ends regardless (a connect call that hangs on a silent host, say).
constexpr std::chrono::seconds stop_grace{15};

const char* const usage =
    "Usage: orvanta-agentd [--status]\n"
    "Runs the ORVANTA agent with the broker host and agent key of the settings file\n"
    "$HOME/.agent/config.json (the file the control panel writes), and the port, TLS and login of\n"
    "$HOME/.agent/broker.json when that file exists. When the broker cannot be\n"
    "reached, refuses the agent, goes away or no longer delivers to it, it connects again by\n"
    "itself, after about 1 s at first and at most every 30 s. Stops on SIGINT or SIGTERM.\n"
    "Exit status: 0 after a signal; 1 when the agent cannot start (no instrument library); 2 when\n"
    "the settings or broker.json are missing or invalid, HOME is not set, the agent key cannot be\n"
    "used with MQTT, or another agent of this user already serves the key on this machine. The\n"
    "reason goes to stderr and to the log file.\n"
    "\n"
    "--status  shows every agent of this user on this machine, panel or headless: its key, link\n"
    "          and since when, broker, last report and log file. Exit status: 0 when all are\n"
    "          connected; 1 when one is not connected or ended without stopping, also the only one;\n"
    "          3 when none runs and none ended without stopping.\n";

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

int main(int argc, char** argv) {
    // Only reads: no log folder is made, also not by root looking into a service's home.
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0) {
        try {
            return status_command::show(config::settings_path().parent_path(), stdout);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orvanta-agentd: %s\n", error.what());
            return exit_bad_settings;
        }
    }

    agent_log::channels();  // before anything can log

    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help && argc == 2 ? 0 : exit_bad_settings;
    }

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

    stop_request::take_over();  // before any thread is made

    std::shared_ptr<SessionSupervisor> supervisor;
    try {
        const std::filesystem::path folder = config_path.parent_path();
        auto key_lock = std::make_unique<KeyLock>(folder, key);
        supervisor = std::make_shared<SessionSupervisor>(
            SessionSettings{key, settings.host, key, "resultTestTopic", options}, std::move(key_lock));
        supervisor->publish_status(std::make_shared<StatusFile>(
            KeyLock::status_path(folder, key),
            StatusFile::Agent{"orvanta-agentd", ::getpid(), key,
                              settings.host + ":" + std::to_string(options.broker.port)}));
    } catch (const KeyInUse& error) {
        return cannot_start(exit_bad_settings, error.what());
    } catch (const std::exception& error) {
        return cannot_start(exit_cannot_start, std::string("cannot start the agent: ") + error.what());
    }

    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // Detached: after a stop request, main waits for it only so long.
    std::thread([supervisor, finished = std::move(finished)]() mutable {
        supervisor->run();
        finished.set_value();
    }).detach();

    stop_request::wait();
    supervisor->stop();
    done.wait_for(stop_grace);
    // The stopped session's report thread may still be letting go of the session and its
    // instrument library: ending here, without static destructors, cannot pull either from
    // under it. A command still running after the grace has its records written out here.
    agent_log::write_held_records();
    std::fflush(nullptr);
    std::_Exit(exit_stopped);
}
