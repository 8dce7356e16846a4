/*
 * Times the registry over a fake VISA library in which each resource takes 300 ms to open. A first
 * query for L01 is made before any timing; then a second thread keeps repeating it while the
 * calling thread runs two collections. The slowest round trip, the wrong answers and the library's
 * own record of calls become table rows. Both threads use the one registry, and the done flag ends
 * the querying once the collections are over.
 */
#include "library_rack.h"

#include "agentV2/agentvisa.h"
#include "visa/fakevisa/fake_bench.h"
#include "visa/system_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int instruments = 16;
constexpr int silent_ports = 4;
constexpr int open_ms = 300;
constexpr double target_round_trip_seconds = 0.5;

// The first instrument answers queries; every one, silent ports too, takes open_ms to open.
std::string bench_config() {
    std::string config = R"({"find_ms": 20, "instruments": [)";
    for (int i = 1; i <= instruments; ++i)
        config += fmt::format(R"({{"resource": "GPIB0::{}::INSTR", "open_ms": {}, "idn": "ACME,DMM,L{:02},1\n",
                                   "replies": {{"MEAS?": "1.5\n"}}}},)",
                              i, open_ms, i);
    // Each instrument entry above ends in a comma, so at least one silent port has to follow; the
    // last port leaves its comma out to keep the JSON valid.
    for (int i = 1; i <= silent_ports; ++i)
        config += fmt::format(R"({{"resource": "ASRL{}::INSTR", "open_ms": {}}}{})", i, open_ms,
                              i < silent_ports ? "," : "");
    return config + "]}";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Table library_rack_rows() {
    FakeVisaBench bench(bench_config());
    AgentVisa registry([] { return visa::open_system_resource_manager(FakeVisaBench::library()); });
    registry.execute_query_command("L01", "MEAS?");  // cached, as inside a transaction

    std::atomic<bool> done{false};
    // worst and wrong are plain variables: only the commands thread writes them, and they are read
    // after join().
    double worst = 0;
    long wrong = 0;
    std::thread commands([&] {
        while (!done) {
            const auto asked = Clock::now();
            // A failed query has no text to match, so it is counted here along with the wrong
            // answers.
            wrong += registry.execute_query_command("L01", "MEAS?") != "1.5\n";
            worst = std::max(worst, seconds_since(asked));
            // The pause lies outside the timed span and does not add to worst.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto started = Clock::now();
    registry.collect_resources();
    const double first = seconds_since(started);
    started = Clock::now();
    const std::size_t found = registry.collect_resources().size();
    const double next = seconds_since(started);
    done = true;
    commands.join();

    const std::size_t overlaps = bench.calls("overlap:").size();
    // The one-after-the-other estimate counts one open per instrument and three per silent port:
    // (16 + 3 * 4) * 300 / 1000 = 8.4 s.
    return {
        {fmt::format("collection through a VISA library, {} instruments + {} silent ports, {} ms per open: "
                     "first / next",
                     instruments, silent_ports, open_ms),
         fmt::format("{:.2f} s / {:.2f} s", first, next)},
        {"  one after the other it would take", fmt::format("{:.2f} s", (instruments + 3.0 * silent_ports) * open_ms / 1000)},
        {"  instruments in the next report", std::to_string(found)},
        {"  opens under way at once: most", std::to_string(bench.most_opens_at_once())},
        {"  calls the library would not take at once (two finds, one resource twice)", std::to_string(overlaps), "0",
         overlaps == 0},
        {"  cached query round trip meanwhile: max", fmt::format("{:.2f} s", worst),
         fmt::format("<= {:.2f} s", target_round_trip_seconds), worst <= target_round_trip_seconds},
        {"  wrong or failed answers meanwhile", std::to_string(wrong), "0", wrong == 0},
    };
}
