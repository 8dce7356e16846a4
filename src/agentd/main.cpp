// orvanta-agentd: the agent without a window, for lab machines and service managers. Reads the
// same settings file as the control panel, keeps its broker connection up by itself and stops
// when told to (stop_request.h); on Windows it is also a service of its own (service.h).
#include "agent.h"
#include "agentV2/log.h"
#include "config/config.h"
#include "service.h"
#include "status_command.h"
#include "stop_request.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    // Only reads: no log folder is made, also not by root looking into a service's home.
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0) {
        try {
            return status_command::show(service::status_places(config::settings_path().parent_path()), stdout);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orvanta-agentd: %s\n", error.what());
            return agentd::exit_bad_settings;
        }
    }
    if (const auto status = service::run_option(argc, argv)) return *status;

    agent_log::channels();  // before anything can log

    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::FILE* out = help ? stdout : stderr;
        std::fputs(usage, out);
        std::fputs(service::usage, out);
        return help && argc == 2 ? 0 : agentd::exit_bad_settings;
    }

    agentd::end(agentd::run("orvanta-agentd", stop_request::take_over));
}
