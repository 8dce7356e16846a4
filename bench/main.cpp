// orvanta-bench: the agent's benchmarks, printed as one table. Arguments pick parts
// (round_trip, write_rate, memory, silent_port, soak, payload, reconnect, flapping, deaf_link, pace, rack); none runs
// them all.
// Exit status 0 when every target is met, 1 when one is missed, 2 when a benchmark could not run.
#include "agentV2/log.h"
#include "agentd_memory.h"
#include "deaf_link.h"
#include "flapping.h"
#include "instrument_pace.h"
#include "instrument_time.h"
#include "payload_memory.h"
#include "reconnect.h"
#include "round_trip.h"
#include "support/temp_dir.h"
#include "table.h"
#include "write_rate.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::vector<std::pair<std::string, std::function<Table()>>> parts{
    {"round_trip", bench_round_trip},
    {"write_rate", bench_write_rate},
    {"memory", bench_agentd_memory},
    {"silent_port", bench_silent_port},
    {"soak", bench_soak},
    {"payload", bench_payload_memory},
    {"reconnect", bench_reconnect},
    {"flapping", bench_flapping},
    {"deaf_link", bench_deaf_link},
    {"pace", bench_pace},
    {"rack", bench_rack},
};

bool known(const std::string& name) {
    return std::any_of(parts.begin(), parts.end(), [&](const auto& part) { return part.first == name; });
}

}  // namespace

int main(int argc, char** argv) {
    // The in-process agents log every DEBUG record to a file in a folder of this run; APPDATA
    // must point there before the channels exist.
    const TempDir appdata;
    setenv("APPDATA", appdata.path().c_str(), 1);
    agent_log::channels();
    signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> chosen(argv + 1, argv + argc);
    if (!std::all_of(chosen.begin(), chosen.end(), known)) {
        std::fprintf(stderr, "Usage: orvanta-bench [round_trip] [write_rate] [memory] [silent_port] [soak] [payload] [reconnect] [flapping] [deaf_link] [pace] [rack]\n");
        return 2;
    }

    Table table;
    for (const auto& [name, run] : parts) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) continue;
        std::fprintf(stderr, "orvanta-bench: %s ...\n", name.c_str());
        try {
            const Table rows = run();
            table.insert(table.end(), rows.begin(), rows.end());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orvanta-bench: %s\n", error.what());
            return 2;
        }
    }
    std::fputs(render(table).c_str(), stdout);
    const bool missed = std::any_of(table.begin(), table.end(), [](const Row& row) { return row.met == false; });
    return missed ? 1 : 0;
}
