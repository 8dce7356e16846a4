/*
 * Runs the registry against simulated instruments on pseudo-terminals and turns the timings and
 * counts into table rows. The silent-port benchmark times single operations, with
 * clear_connected_resources between them so that none profits from what the one before it
 * connected. The soak sends numbered queries from the calling thread while a second thread
 * collects, and compares each reply with its number. In both, the simulated instruments are
 * declared before the registry and so outlive it, and the console is silenced only while
 * measuring.
 */
#include "instrument_time.h"

#include "agentV2/agentvisa.h"
#include "quiet_console.h"
#include "sim/pty_instrument.h"
#include "support/temp_dir.h"
#include "visa/builtin/builtin.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double target_first_query_seconds = 0.5;
constexpr long soak_queries = 1000000;
constexpr long queries_per_transaction = 1000;

const std::string identity = "ORVANTA,PSU-30,PSU0001,1.0\n";

// Answers "*IDN?" and echoes "ECHO? <n>" as "<n>", so every reply names its query.
sim::Response supply(const std::string& message) {
    if (message == "*IDN?") return {identity};
    // The prefix is six characters long, so "ECHO? 17" is answered with "17\n".
    if (message.starts_with("ECHO? ")) return {message.substr(6) + "\n"};
    return {};
}

// A registry over the built-in backend that sees exactly `resource_names`, in order.
class Registry {
public:
    explicit Registry(const std::vector<std::string>& resource_names) {
        std::ofstream list(dir / "resources");
        for (const std::string& name : resource_names) list << name << "\n";
        // Closing flushes the names to disk before AgentVisa exists, since its factory may read
        // the file at any time from then on.
        list.close();
        visa::builtin::Options options;
        options.sysfs_root = dir / "no-sys";  // nothing discovered: only the listed names
        options.resources_file = dir / "resources";
        // The factory holds its own copy of options, because the local one is gone once this
        // constructor returns.
        visa = std::make_unique<AgentVisa>([options] { return visa::builtin::open_resource_manager(options); });
    }
    AgentVisa& operator*() { return *visa; }
    AgentVisa* operator->() { return visa.get(); }

private:
    // Declared before visa and therefore destroyed after it, so the folder with the resources file
    // lasts as long as the registry that reads it.
    TempDir dir;
    std::unique_ptr<AgentVisa> visa;
};

template <class F>
double seconds_of(F&& operation) {
    const auto start = Clock::now();
    operation();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string format_seconds(double seconds) { return fmt::format("{:.3f} s", seconds); }

}  // namespace

Table bench_silent_port() {
    sim::PtyInstrument silent([](const std::string&) { return sim::Response{}; });
    sim::PtyInstrument instrument(supply);
    double first_report = 0, first_query = 0, absent_query = 0, collection = 0;
    bool answered = false;
    {
        const QuietConsole quiet;
        Registry registry({silent.resource_name(), instrument.resource_name()});
        first_report = seconds_of([&] { registry->collect_resources(); });
        registry->clear_connected_resources();  // what "start" does
        first_query = seconds_of([&] { answered = registry->execute_query_command("PSU0001", "ECHO? 1") == "1\n"; });
        registry->clear_connected_resources();
        // No simulated instrument reports the serial number NONE, so the reply is ignored and only
        // the time counts.
        absent_query = seconds_of([&] { registry->execute_query_command("NONE", "ECHO? 2"); });
        registry->clear_connected_resources();
        collection = seconds_of([&] { registry->collect_resources(); });
    }
    // Checked after the block, when the console is restored; the time of a query without the right
    // answer would say nothing.
    if (!answered) throw std::runtime_error("silent port: the instrument did not answer its query");
    return {
        {"first query of a transaction, one silent serial port listed first", format_seconds(first_query),
         "<= " + format_seconds(target_first_query_seconds), first_query <= target_first_query_seconds},
        {"query for an absent serial number, one silent serial port listed", format_seconds(absent_query)},
        {"first report's collection, one silent serial port", format_seconds(first_report)},
        {"collection after a start, one silent serial port (report period: 10 s + this)",
         format_seconds(collection)},
    };
}

Table bench_soak() {
    sim::PtyInstrument instrument(supply);
    long wrong = 0, failed = 0;
    int collections = 0;
    double seconds = 0;
    {
        const QuietConsole quiet;
        Registry registry({instrument.resource_name()});
        std::atomic<bool> done{false};
        std::thread report([&] {
            // collections needs no atomic: this thread alone changes it, and the function reads it
            // after join().
            for (; !done; ++collections) registry->collect_resources();
        });
        seconds = seconds_of([&] {
            for (long i = 0; i < soak_queries; ++i) {
                // True for i = 0, 1000, 2000 and so on, so the million queries form 1000
                // transactions.
                if (i % queries_per_transaction == 0) registry->clear_connected_resources();
                const Text reply = registry->execute_query_command("PSU0001", "ECHO? " + std::to_string(i));
                // No reply counts as failed; a reply with another number, such as "41\n" to query
                // 42, counts as wrong.
                if (!reply)
                    ++failed;
                else if (*reply != std::to_string(i) + "\n")
                    ++wrong;
            }
        });
        // Must come before join(), or the collecting thread would never leave its loop.
        done = true;
        report.join();
    }
    return {
        {fmt::format("replies attributed to the wrong command, {} queries, collections running", soak_queries),
         std::to_string(wrong), "0", wrong == 0},
        {"queries that failed", std::to_string(failed)},
        {"collections during the soak", std::to_string(collections)},
        {"queries per second over a pseudo-terminal, full DEBUG log", format_rate(soak_queries / seconds)},
    };
}
