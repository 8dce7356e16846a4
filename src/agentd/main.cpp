// orvanta-agentd: one agent session without a window, for lab machines and service managers.
// Reads the same settings file as the control panel; stops on SIGINT or SIGTERM.
#include "agentV2/agentmqtt.h"
#include "agentV2/log.h"
#include "config/config.h"

#include <mosquitto.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace {

constexpr int exit_stopped = 0;
constexpr int exit_loop_ended = 1;
constexpr int exit_bad_settings = 2;

const char* const usage =
    "Usage: orvanta-agentd\n"
    "Runs one ORVANTA agent session with the broker host and agent key of the settings file\n"
    "$HOME/.agent/config.json (the file the control panel writes). Stops on SIGINT or SIGTERM.\n"
    "Exit status: 0 after a signal, 1 when the broker connection fails or ends, 2 when the\n"
    "settings are missing or invalid.\n";

// Set by the signal thread, which outlives main.
std::atomic<bool> signalled{false};

struct Settings {
    std::string host;
    std::string key;
};

// The host and key of the settings file; throws with a message naming what is wrong.
Settings read_settings(const std::string& path) {
    const json::Value settings = config::read(path);
    if (!settings.is_object()) throw std::runtime_error(path + " does not hold a JSON object");
    auto text = [&](const char* name) {
        const json::Value* value = settings.find(name);
        if (!value || !value->is_string() || value->as_string().empty()) {
            throw std::runtime_error(path + ": \"" + name + "\" is missing or empty; set the broker host and the agent key there or with the control panel");
        }
        return value->as_string();
    };
    return {text("host"), text("key")};
}

}  // namespace

int main(int argc, char** argv) {
    agent_log::channels();  // before anything can log

    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help && argc == 2 ? 0 : exit_bad_settings;
    }

    const char* home = std::getenv("HOME");
    const std::string config_path = std::string(home ? home : "") + "/.agent/config.json";
    Settings settings;
    try {
        settings = read_settings(config_path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvanta-agentd: %s\n", error.what());
        return exit_bad_settings;
    }

    // Every thread made from here on inherits the blocked signals; one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a broker gone mid-write is a lost connection, not a dead process

    std::shared_ptr<AgentMqtt> agent;
    try {
        agent = std::make_shared<AgentMqtt>(settings.key, settings.host, settings.key, "resultTestTopic");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvanta-agentd: cannot start the agent: %s\n", error.what());
        return exit_loop_ended;
    }

    std::thread([agent, stop_signals] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        signalled = true;
        agent->stop();
    }).detach();

    const int rc = agent->run();
    if (signalled) return exit_stopped;
    std::fprintf(stderr, "orvanta-agentd: the session with the MQTT broker %s ended (code %d: %s)\n",
                 settings.host.c_str(), rc, mosquitto_strerror(rc));
    return exit_loop_ended;
}
