// orvanta-instrument-sim: serves the simulated instruments of a bench file over pseudo-terminals
// and loopback ports, and lists their resource names for the agent's built-in backend, until
// SIGINT or SIGTERM.
#include "sim/bench.h"
#include "sim/portmapper_server.h"
#include "sim/resources_file.h"
#include "sim/served_instrument.h"
#include "sim/vxi11_server.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
extern const char* const default_bench;  // examples/default-bench.json, built in
}

namespace {

// The exit statuses promised in the usage text; scripts may depend on them.
constexpr int exit_stopped = 0;
constexpr int exit_cannot_serve = 1;
constexpr int exit_usage = 2;

const char* const usage =
    "Usage: orvanta-instrument-sim [--bench FILE] [--resources FILE] [--portmapper PORT]\n"
    "Serves simulated SCPI instruments on pseudo-terminals (serial) and on loopback ports (VXI-11,\n"
    "HiSLIP, raw socket) until SIGINT or SIGTERM.\n"
    "  --bench FILE      the instruments, as JSON (default: the built-in bench, which is\n"
    "                    examples/default-bench.json)\n"
    "  --resources FILE  where to list the served resource names for the agent's\n"
    "                    ORVANTA_VISA_RESOURCES (default: $XDG_RUNTIME_DIR/orvanta-instrument-sim.resources,\n"
    "                    or /tmp/orvanta-instrument-sim-<uid>.resources); removed on exit\n"
    "  --portmapper PORT also serve a portmapper on 127.0.0.1:PORT that leads clients to every\n"
    "                    vxi11 instrument by its device name (111 for clients that ask the\n"
    "                    standard port)\n"
    "Standard output: one served resource name a line, in bench order, then the absolute path of\n"
    "the resources file once every instrument answers. Standard error: what serves where.\n"
    "Exit status: 0 after a signal, 1 when an instrument or the resources file cannot be set up,\n"
    "2 on a bad command line or bench file.\n";

// Each option stays empty until it is given, which is also how a repeated one is noticed.
struct Arguments {
    std::optional<std::string> bench_file;
    std::optional<std::string> resources_file;
    std::optional<std::string> portmapper_port;
};

// 1 to 65535, digits only.
std::optional<std::uint16_t> port_number(const std::string& text) {
    // At most five digits keeps std::stoul from overflowing. "99999" gets through here and is
    // refused by the range below, while "00111" is accepted as 111.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Nothing when the command line is not one this program takes.
std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Points at the member the option fills, so the checks and the assignment below are
        // written once for all three.
        std::optional<std::string>* target = option == "--bench"        ? &arguments.bench_file
                                             : option == "--resources"  ? &arguments.resources_file
                                             : option == "--portmapper" ? &arguments.portmapper_port
                                                                        : nullptr;
        // Refuses an unknown option, one given twice and one without a value. The null test has to
        // come first, as the second test reads through the pointer. What follows an option is
        // taken as its value even if it starts with dashes.
        if (!target || *target || i + 1 == argc) return std::nullopt;
        *target = argv[++i];
    }
    return arguments;
}

// Throws BenchError for a file that cannot be opened, so main treats it like a malformed bench and
// exits with 2.
std::string read_bench_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw sim::BenchError("cannot read: " + std::string(std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* transport_name(sim::Transport transport) {
    switch (transport) {
    case sim::Transport::serial: return "serial";
    case sim::Transport::vxi11: return "vxi11";
    case sim::Transport::hislip: return "hislip";
    case sim::Transport::socket: return "socket";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    // Help counts only as the sole argument. Beside others it is an unknown option, which prints
    // the usage on standard error and exits with 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return exit_stopped;
    }
    const std::optional<Arguments> arguments = parse_arguments(argc, argv);
    // The port is checked before anything starts, so a bad one is a usage error, and the later
    // conversion of the same text can be dereferenced without a test.
    if (!arguments || (arguments->portmapper_port && !port_number(*arguments->portmapper_port))) {
        std::fputs(usage, stderr);
        return exit_usage;
    }

    const std::string bench_name = arguments->bench_file.value_or("the built-in bench");
    sim::Bench bench;
    try {
        // Both sources go through the same parser, so the built-in bench has to keep the same
        // rules as a file.
        bench = sim::parse_bench(arguments->bench_file ? read_bench_file(*arguments->bench_file) : sim::default_bench);
    } catch (const sim::BenchError& error) {
        std::fprintf(stderr, "orvanta-instrument-sim: %s: %s\n", bench_name.c_str(), error.what());
        return exit_usage;
    }
    const bool has_vxi11 = std::any_of(bench.instruments.begin(), bench.instruments.end(),
                                       [](const sim::InstrumentModel& m) { return m.transport == sim::Transport::vxi11; });
    // Can be decided only once the bench is parsed, yet still counts as a bad command line,
    // because the option does not suit this bench.
    if (arguments->portmapper_port && !has_vxi11) {
        std::fprintf(stderr, "orvanta-instrument-sim: %s: --portmapper needs a vxi11 instrument to lead to\n",
                     bench_name.c_str());
        return exit_usage;
    }

    // Before the servers start their threads, which inherit the blocked signals; this thread
    // waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a closed pipe, such as standard output whose reader has gone, then fails with an
    // error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Destroyed in reverse: the list goes before the instruments it names.
    std::vector<sim::ServedInstrument> served;
    // Both stay empty without --portmapper; the vxi11 instruments are then reached only through
    // their own entries in `served`.
    std::optional<sim::Vxi11Server> lan_box;
    std::optional<sim::PortmapperServer> portmapper;
    std::optional<sim::ResourcesFile> resources;
    // If any step fails, the return from the handler destroys whatever was already set up, so the
    // bench is served whole or not at all.
    try {
        for (const sim::InstrumentModel& model : bench.instruments) {
            try {
                served.emplace_back(model);
            } catch (const std::exception& error) {
                // Adds the instrument's name, since an error from the system, such as a port in
                // use, would not say which one it concerns.
                throw std::runtime_error("instrument \"" + model.name + "\": " + error.what());
            }
        }
        if (arguments->portmapper_port) {
            const std::uint16_t port = *port_number(*arguments->portmapper_port);
            try {
                // Every VXI-11 instrument under its device name on the one port the portmapper
                // names, as a LAN box with several instruments behind it.
                std::map<std::string, sim::Behaviour> devices;
                // The device names are unique because parse_bench has refused duplicates; emplace
                // would otherwise silently leave out the second instrument.
                for (const sim::ServedInstrument& instrument : served)
                    if (instrument.model().transport == sim::Transport::vxi11)
                        devices.emplace(instrument.model().device, instrument.behaviour());
                lan_box.emplace(std::move(devices));
                // Has to follow lan_box, whose port is known only once it exists and is what the
                // portmapper hands to clients.
                portmapper.emplace(lan_box->port(), port);
            } catch (const std::exception& error) {
                throw std::runtime_error("portmapper: " + std::string(error.what()));
            }
        }
        std::vector<std::string> names;
        for (const sim::ServedInstrument& instrument : served) names.push_back(instrument.resource_name());
        // Written last, so the list never names an instrument that failed to start. The names are
        // asked of the running instruments because a port of 0 in the bench has been replaced by a
        // real one.
        resources.emplace(arguments->resources_file.value_or(sim::default_resources_file().string()), names);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvanta-instrument-sim: %s\n", error.what());
        return exit_cannot_serve;
    }

    // The table for people goes to standard error, which leaves standard output with nothing but
    // names and a path for a script to read.
    for (const sim::ServedInstrument& instrument : served) {
        const sim::InstrumentModel& model = instrument.model();
        std::string detail = transport_name(model.transport);
        if (model.transport == sim::Transport::serial) detail += " at " + std::to_string(model.baud) + " baud";
        std::fprintf(stderr, "%-10s %-34s %-20s %s\n", model.name.c_str(), model.identity.c_str(), detail.c_str(),
                     instrument.resource_name().c_str());
    }
    // These names carry no port: a client finds it by asking the portmapper, and the device name
    // then selects the instrument.
    if (portmapper) {
        std::fprintf(stderr, "Portmapper on 127.0.0.1:%u leads to:\n", static_cast<unsigned>(portmapper->port()));
        for (const sim::ServedInstrument& instrument : served)
            if (instrument.model().transport == sim::Transport::vxi11)
                std::fprintf(stderr, "%-10s TCPIP0::127.0.0.1::%s::INSTR\n", instrument.model().name.c_str(),
                             instrument.model().device.c_str());
    }
    std::fprintf(stderr, "Resource names for ORVANTA_VISA_RESOURCES in %s; stop with Ctrl+C.\n",
                 resources->path().c_str());
    for (const sim::ServedInstrument& instrument : served) std::printf("%s\n", instrument.resource_name().c_str());
    // Comes after all the names, so a script that has read this line knows that the list is
    // complete and the instruments are being served.
    std::printf("%s\n", resources->path().c_str());
    // Output to a pipe is buffered, and the program now blocks; without the flush a waiting script
    // would see nothing until the simulator ends.
    std::fflush(stdout);

    int signal_number = 0;
    // A signal that arrived during the set-up has stayed pending since it was blocked, so sigwait
    // returns at once and the request to stop is not lost.
    sigwait(&stop_signals, &signal_number);
    // Leaving main normally runs the destructors of the servers and the resources list, which the
    // default action of either signal would have skipped.
    return exit_stopped;
}
