/*
 * Times the agent against simulated instruments, partly through the whole message path and partly
 * at the registry alone. bench_pace() puts an agent, a broker and a client around a Rack and
 * measures query round trips, report periods and the return of an instrument that was switched
 * off. bench_rack() calls AgentVisa directly to time collections over many instruments, with their
 * cost in threads and memory. Every instrument has a serial number and a reading derived from its
 * number, so an answer from the wrong one shows up as wrong rather than merely as an answer.
 */
#include "instrument_pace.h"

#include "agentV2/agentvisa.h"
#include "bench_client.h"
#include "in_process_agent.h"
#include "library_rack.h"
#include "process_memory.h"
#include "quiet_console.h"
#include "setup.h"
#include "sim/pty_instrument.h"
#include "sim/served_instrument.h"
#include "support/broker.h"
#include "support/temp_dir.h"
#include "visa/builtin/builtin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double target_round_trip_seconds = 0.5;
constexpr double target_period_seconds = 11;
constexpr double target_first_report_seconds = 4;
constexpr double target_return_seconds = 3;
constexpr auto transactions_for = 25s;  // two collections and more

const std::string key = "bench-pace";

double seconds_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

std::string format_seconds(double seconds) { return fmt::format("{:.2f} s", seconds); }

// Padded to four digits: 7 gives DMM0007 and 100 gives DMM0100.
std::string serial_of(int n) { return fmt::format("DMM{:04}", n); }
// Differs for each instrument: 7 gives +7.000000E+00 and 100 gives +100.000000E+00.
std::string reading_of(int n) { return fmt::format("+{}.000000E+00", n); }

sim::InstrumentModel lan_instrument(int n, std::uint16_t port) {
    sim::InstrumentModel model;
    model.name = "dmm" + std::to_string(n);
    model.transport = sim::Transport::vxi11;
    model.port = port;
    model.device = "inst0";
    model.identity = "ORVANTA,DMM-100," + serial_of(n) + ",1.0";
    sim::CommandModel reading;
    reading.reply = reading_of(n);
    model.commands["MEAS?"] = reading;
    return model;
}

// Silent serial ports listed first, as a machine's own COM ports are, then LAN instruments
// DMM0001 ... on the simulator. An instrument can be switched off and on under its own name.
class Rack {
public:
    // Writes one resource name per line, in the order in which the agent is to meet them. The
    // stream closes when the constructor ends, so the list is complete before a resource manager
    // can read it.
    Rack(int silent_ports, int instruments) {
        std::ofstream list(dir.path() / "resources");
        for (int i = 0; i < silent_ports; ++i) {
            // The handler returns an empty response to whatever it is sent, which is what makes
            // the port silent.
            silent.push_back(std::make_unique<sim::PtyInstrument>([](const std::string&) { return sim::Response{}; }));
            list << silent.back()->resource_name() << "\n";
        }
        for (int n = 1; n <= instruments; ++n) {
            // Asks for port 0 and notes the port the instrument really got, since switch_on()
            // needs the same one again.
            served.emplace_back(std::in_place, lan_instrument(n, 0));
            ports.push_back(served.back()->port());
            list << served.back()->resource_name() << "\n";
        }
    }

    // The options are copied into the returned function, but their paths lead into this rack's
    // directory, so the rack has to outlive every agent or registry that uses the factory.
    visa::ResourceManagerFactory factory() const {
        visa::builtin::Options options;
        options.sysfs_root = dir.path() / "no-sys";  // nothing of this machine: only the listed names
        options.dev_root = dir.path() / "no-dev";
        options.resources_file = dir.path() / "resources";
        return [options] { return visa::builtin::open_resource_manager(options); };
    }
    // Instruments count from 1 and the vectors from 0, hence n - 1; at() throws for a number the
    // rack does not have.
    void switch_off(int n) { served.at(n - 1).reset(); }
    // Comes back on the remembered port, because the resource list is not written again and must
    // still lead to it.
    void switch_on(int n) { served.at(n - 1).emplace(lan_instrument(n, ports.at(n - 1))); }

private:
    TempDir dir;
    std::vector<std::unique_ptr<sim::PtyInstrument>> silent;
    std::vector<std::optional<sim::ServedInstrument>> served;
    std::vector<std::uint16_t> ports;
};

std::string plain(const char* type) { return fmt::format(R"({{"commandType": "{}", "transactionId": "t"}})", type); }

// The channel is the caller's running number; it comes back in the result, which is how ask()
// finds the answer to this query among others.
std::string query(int n, long channel) {
    return fmt::format(R"({{"commandType": "query", "transactionId": "t", "serialNumber": "{}", "command": "MEAS?", )"
                       R"("params": "", "userId": "u", "channel": {}}})",
                       serial_of(n), channel);
}

enum class Answer { right, wrong, failed };

// The pattern includes both quotes, so the reading must match in full. For instrument 1,
// "+1.000000E+00" is right, null is a failed query, and anything else, such as instrument 2's
// "+2.000000E+00", is wrong.
Answer judge(const Arrival& result, int n) {
    if (result.payload.find(R"("data": ")" + reading_of(n) + "\"") != std::string::npos) return Answer::right;
    if (result.payload.find(R"("data": null)") != std::string::npos) return Answer::failed;
    return Answer::wrong;
}

// A broker, a client watching the results topic, and an agent on the rack, started in that order.
class AgentOnRack {
public:
    explicit AgentOnRack(const Rack& rack)
        : broker(bench::broker_config),
          client(broker.port(), "bench-pace-client"),
          started((client.subscribe(bench::results_topic), Clock::now())),
          agent(broker.port(), key, rack.factory()) {}

    // The next report's arrival; throws after `timeout`.
    Clock::time_point next_report(std::chrono::milliseconds timeout = 40s) {
        const auto report = client.wait_for(bench::is_report, timeout);
        if (!report) throw std::runtime_error("pace: the agent did not report");
        return report->at;
    }
    // Sends query `channel` for instrument `n`; its result, counting the reports that come first.
    Arrival ask(int n, long channel, int* reports = nullptr) {
        client.publish(key, query(n, channel));
        const auto result = client.wait_for(
            [&](std::string_view payload) {
                // Counting inside the predicate works because wait_for() shows it each message
                // once. A report that arrives behind the result stays queued and is counted by the
                // next call.
                if (reports && bench::is_report(payload)) ++*reports;
                return bench::is_result(payload, "u", channel);
            },
            20s);
        if (!result) throw std::runtime_error("pace: a query's result never came");
        return *result;
    }
    void send(const char* type) { client.publish(key, plain(type)); }

    Broker broker;
    BenchClient client;
    const Clock::time_point started;
    bench::InProcessAgent agent;
};

Table round_trip_rows() {
    Rack rack(2, 3);
    AgentOnRack run(rack);
    // Queries begin only after a first report, so the agent's start-up is not part of any round
    // trip.
    run.next_report();
    std::vector<double> trips;
    long wrong = 0, failed = 0;
    int reports = 0;
    const auto until = Clock::now() + transactions_for;
    for (long channel = 0; Clock::now() < until; ++channel) {
        // Takes the instruments in turn: channels 0, 1, 2, 3 ask instruments 1, 2, 3, 1, so
        // consecutive queries never go to the same one.
        const int n = 1 + static_cast<int>(channel % 3);
        run.send("start");
        // Read after "start" has been published, so sending it is not timed, but whatever work it
        // still causes when the query arrives is.
        const auto asked = Clock::now();
        const Arrival result = run.ask(n, channel, &reports);
        trips.push_back(seconds_between(asked, result.at));
        const Answer answer = judge(result, n);
        wrong += answer == Answer::wrong;
        failed += answer == Answer::failed;
        run.send("end");
    }
    std::sort(trips.begin(), trips.end());
    const double max = trips.back();
    return {
        {"whole transactions (start, query, end), 3 instruments + 2 silent ports: query round trip max",
         format_seconds(max), "<= " + format_seconds(target_round_trip_seconds), max <= target_round_trip_seconds},
        {"  p50, queries, reports meanwhile",
         fmt::format("{} / {} / {}", format_seconds(trips[trips.size() / 2]), trips.size(), reports)},
        {"  wrong answers", std::to_string(wrong), "0", wrong == 0},
        {"  failed queries", std::to_string(failed), "0", failed == 0},
    };
}

Table period_rows() {
    Table table;
    // Each count gets a fresh rack, broker and agent, taken down before the next one begins, so no
    // connection or cached instrument carries over.
    for (const int silent_ports : {0, 1, 4, 16}) {
        Rack rack(silent_ports, 1);
        AgentOnRack run(rack);
        const Clock::time_point first = run.next_report();
        // Runs from the first report to the one after it, which leaves the start-up out; that is
        // measured separately from `started`, for 4 ports only.
        const double period = seconds_between(first, run.next_report());
        table.push_back({fmt::format("report period, {} silent serial ports", silent_ports), format_seconds(period),
                         "<= " + format_seconds(target_period_seconds), period <= target_period_seconds});
        if (silent_ports == 4) {
            const double first_report = seconds_between(run.started, first);
            table.push_back({"first report after the agent's start, 4 silent serial ports", format_seconds(first_report),
                             "<= " + format_seconds(target_first_report_seconds),
                             first_report <= target_first_report_seconds});
        }
    }
    return table;
}

Table return_rows() {
    Rack rack(4, 1);
    AgentOnRack run(rack);
    run.next_report();
    // Sent once, with "end" at the very bottom, so the loss and the return of the instrument both
    // happen within a single transaction.
    run.send("start");
    long channel = 0;
    long wrong = 0;
    // Once a second, as a test service asks; true when answered.
    auto ask_once = [&] {
        const auto due = Clock::now() + 1s;
        const Arrival result = run.ask(1, channel++);
        const Answer answer = judge(result, 1);
        wrong += answer == Answer::wrong;
        // Fills up the second begun at the question. An answer that took 0.2 s is followed by 0.8
        // s of sleep, and one that took longer than a second by none.
        std::this_thread::sleep_until(due);
        return answer == Answer::right;
    };
    for (int i = 0; i < 3; ++i)
        if (!ask_once()) throw std::runtime_error("pace: the instrument did not answer before it was switched off");
    rack.switch_off(1);
    // The results are not checked for success here, as failures are expected while the instrument
    // is off. A reading that does not belong to it would still count in `wrong`.
    for (int i = 0; i < 5; ++i) ask_once();
    rack.switch_on(1);
    // Read after switch_on() has returned, so the simulator's own start is not charged to the
    // agent.
    const auto on = Clock::now();
    std::optional<double> first_answer;
    while (!first_answer && Clock::now() - on < 30s) {
        const auto asked = Clock::now();
        const Arrival result = run.ask(1, channel++);
        const Answer answer = judge(result, 1);
        wrong += answer == Answer::wrong;
        // Measured up to the result's arrival. When no query takes longer than its second, they go
        // out at about 0, 1, 2 and 3 s, so meeting the 3 s target takes a right answer to the
        // third at the latest.
        if (answer == Answer::right) first_answer = seconds_between(on, result.at);
        std::this_thread::sleep_until(asked + 1s);
    }
    run.send("end");
    if (!first_answer) throw std::runtime_error("pace: the instrument was not answered within 30 s of its return");
    return {
        {"returning instrument's first answer after it is on again, queries once a second, 4 silent ports",
         format_seconds(*first_answer), "<= " + format_seconds(target_return_seconds),
         *first_answer <= target_return_seconds},
        {"  wrong answers", std::to_string(wrong), "0", wrong == 0},
    };
}

// Linux lists one directory per thread of the process here, so the entries are the threads, the
// caller's included.
std::size_t thread_count() {
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    return threads;
}

// The largest thread count while `operation` runs.
template <class F>
std::size_t most_threads_during(F&& operation) {
    std::atomic<bool> done{false};
    // Starts from a real count, so the result holds even when the operation ends before the
    // watching thread takes its first sample.
    std::atomic<std::size_t> most{thread_count()};
    std::thread watch([&] {
        while (!done) {
            // The explicit type turns the atomic into a plain number; without it the two arguments
            // would have different types and the call would not compile. The watching thread
            // counts itself, and a peak shorter than the 5 ms between samples can go unseen.
            most = std::max<std::size_t>(most, thread_count());
            std::this_thread::sleep_for(5ms);
        }
    });
    operation();
    done = true;
    watch.join();
    return most;
}

template <class F>
double seconds_of(F&& operation) {
    const auto start = Clock::now();
    operation();
    return seconds_between(start, Clock::now());
}

}  // namespace

Table bench_pace() {
    const QuietConsole quiet;
    Table table = round_trip_rows();
    // The elements of a braced list are evaluated from left to right, so the two measurements run
    // one after the other and their rows keep this order.
    for (Table rows : {period_rows(), return_rows()}) table.insert(table.end(), rows.begin(), rows.end());
    return table;
}

Table bench_rack() {
    const QuietConsole quiet;
    Table table;
    for (const int instruments : {5, 100}) {
        Rack rack(0, instruments);
        AgentVisa registry(rack.factory());
        const double first = seconds_of([&] { registry.collect_resources(); });
        // The same registry collects again, so this shows what a collection costs once the first
        // one has been through the rack.
        const double next = seconds_of([&] { registry.collect_resources(); });
        table.push_back({fmt::format("collection, {} LAN instruments: first / next", instruments),
                         format_seconds(first) + " / " + format_seconds(next)});
    }

    // A rack of 100 beside 8 silent ports: the collection, what it costs the process, and a query
    // for the last instrument listed while collections run.
    Rack rack(8, 100);
    // Both baselines are read after the rack is built, because the simulators live in this process
    // and their threads and memory would otherwise be charged to the registry.
    const std::size_t threads_before = thread_count();
    const long memory_before = read_memory(getpid()).rss_kb;
    AgentVisa registry(rack.factory());
    std::vector<std::string> found;
    double first = 0;
    const std::size_t most = most_threads_during([&] { first = seconds_of([&] { found = registry.collect_resources(); }); });
    const double next = seconds_of([&] { registry.collect_resources(); });
    std::atomic<bool> done{false};
    // A plain int is enough: only the report thread changes it, and it is read after the join.
    int collections = 0;
    std::thread report([&] {
        for (; !done; ++collections) registry.collect_resources();
    });
    double worst = 0;
    long wrong = 0;
    const auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
        const auto asked = Clock::now();
        // Instrument 100 is the last one listed. The call runs while the other thread is
        // collecting on the same registry, so `worst` includes any time spent waiting for it.
        const Text reply = registry.execute_query_command(serial_of(100), "MEAS?");
        worst = std::max(worst, seconds_between(asked, Clock::now()));
        // The registry hands the reply over with its line end, so the expected text is
        // "+100.000000E+00\n". A failed query does not equal it either and is counted here as
        // well.
        wrong += reply != reading_of(100) + "\n";
    }
    done = true;
    // Joined before the cache is cleared; a collection still running would compete with the search
    // that is timed next.
    report.join();
    registry.clear_connected_resources();  // what "start" does: the search opens 99 others first
    const double searched = seconds_of([&] { registry.execute_query_command(serial_of(100), "MEAS?"); });
    // Read while the registry is still alive, so what it holds is included in the difference from
    // memory_before.
    const long memory_after = read_memory(getpid()).rss_kb;
    table.insert(table.end(), {
        {"collection, 100 LAN instruments + 8 silent ports: first / next",
         format_seconds(first) + " / " + format_seconds(next)},
        {"  instruments in the first report", std::to_string(found.size())},
        {"  threads before / most during the first collection",
         fmt::format("{} / {}", threads_before, most)},
        {"  resident memory added by the registry and its probes", format_megabytes(memory_after - memory_before)},
        {"  cached query round trip while collections run: max", format_seconds(worst),
         "<= " + format_seconds(target_round_trip_seconds), worst <= target_round_trip_seconds},
        {"  wrong or failed answers, collections meanwhile", fmt::format("{} / {}", wrong, collections), "0",
         wrong == 0},
        {"  first query of a transaction for the 100th instrument (search opens every one before it)",
         format_seconds(searched)},
    });
    const Table library = library_rack_rows();
    table.insert(table.end(), library.begin(), library.end());
    return table;
}
