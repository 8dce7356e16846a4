/*
 * Measures how long an agent takes to report again after its broker is killed and restarted. Each
 * run builds a SupervisedAgent, whose supervisor works on a thread of its own and passes link
 * changes back through two atomics. The measuring thread waits for the first connection, kills the
 * broker, keeps it away for five seconds, starts it again and listens with a new client. The runs
 * follow one another on the same broker and simulated lab, and their medians and maxima fill the
 * table.
 */
#include "reconnect.h"

#include "bench_client.h"
#include "in_process_agent.h"
#include "quiet_console.h"
#include "setup.h"
#include "support/broker.h"

#include "agentV2/supervisor/session_supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int runs = 5;
constexpr auto broker_away = 5s;
constexpr double target_back_seconds = 30.0;  // the longest back-off
// The longest back-off plus the five seconds the broker is away.
constexpr double target_total_seconds = 35.0;

const std::string key = "bench-reconnect";

struct Run {
    double back_to_report = 0;  // seconds
    double kill_to_report = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SupervisedAgent {
public:
    SupervisedAgent(int port, const fake::FakeInstruments& lab) {
        AgentMqtt::Options options;
        options.broker.port = port;
        options.resource_manager = lab.factory();
        supervisor = std::make_shared<SessionSupervisor>(
            SessionSettings{key, "127.0.0.1", key, bench::results_topic, options}, nullptr,
            [this](const LinkStatus& status) {
                if (status.state == LinkStatus::State::connected) {
                    // Stored before the count goes up, so a thread that sees the new count also
                    // finds a time at least as recent as that connection.
                    connected_at = Clock::now().time_since_epoch().count();
                    ++connections;
                }
            });
        // The lambda copies the shared_ptr, so the supervisor stays alive for as long as run() is
        // executing.
        network = std::thread([supervisor = supervisor] { supervisor->run(); });
    }
    ~SupervisedAgent() {
        // The status callback uses this object, so the thread has to end before the members are
        // destroyed. stop() comes first because join() waits for run() to return.
        supervisor->stop();
        network.join();
    }
    void wait_connected(int count) const {
        const auto deadline = Clock::now() + 60s;
        // connections only grows and counts from the agent's creation, so count is a total, not a
        // number of further connections.
        while (connections < count) {
            if (Clock::now() > deadline) throw std::runtime_error("reconnect: the agent never connected");
            std::this_thread::sleep_for(5ms);
        }
    }

    std::atomic<int> connections{0};
    std::atomic<Clock::rep> connected_at{0};

private:
    std::shared_ptr<SessionSupervisor> supervisor;
    std::thread network;
};

// A fresh agent each time, so every run starts from the first back-off step, as after a broker
// restart that finds an agent connected for long.
Run measure_once(Broker& broker, const fake::FakeInstruments& lab) {
    SupervisedAgent agent(broker.port(), lab);
    const int connections_before = 1;
    // The kill has to break an established link; before the first connection there would be no
    // reconnecting to time.
    agent.wait_connected(connections_before);
    const auto killed = Clock::now();
    broker.kill();
    std::this_thread::sleep_for(broker_away);
    broker.start();
    // Taken after start() returns, so the broker's own start-up counts in kill_to_report but not
    // in back_to_report.
    const auto back = Clock::now();
    // Created only now, because a client connected earlier would have lost its own link when the
    // broker was killed.
    BenchClient client(broker.port(), "bench-reconnect-client");
    client.subscribe(bench::results_topic);
    const auto subscribed = Clock::now();
    const auto connected = Clock::time_point(Clock::duration(agent.connected_at.load()));
    // Rarely the agent is back before the client: its first report, sent as it connects, went
    // unseen, and its connection stands for it.
    auto first_report = connected;
    if (agent.connections == connections_before || connected >= subscribed) {
        const auto report = client.wait_for(bench::is_report, 60s);
        if (!report) throw std::runtime_error("reconnect: no report within 60 s of the broker's return");
        first_report = report->at;
    }
    return {seconds(first_report - back), seconds(first_report - killed)};
}

}  // namespace

Table bench_reconnect() {
    Broker broker(bench::broker_config);
    const fake::FakeInstruments lab = bench::bench_lab();
    std::vector<Run> measured;
    {
        const QuietConsole quiet;
        for (int i = 0; i < runs; ++i) measured.push_back(measure_once(broker, lab));
    }

    // Sorts a copy of one figure from all runs. With five runs the median is at index 2: 3, 4, 6,
    // 9, 12 gives 6 and a maximum of 12. It needs at least one run.
    auto median_and_max = [&](double Run::*figure) {
        std::vector<double> values;
        for (const Run& run : measured) values.push_back(run.*figure);
        std::sort(values.begin(), values.end());
        return std::pair{values[values.size() / 2], values.back()};
    };
    const auto [back_median, back_max] = median_and_max(&Run::back_to_report);
    const auto [total_median, total_max] = median_and_max(&Run::kill_to_report);
    // The first row shows the median but is judged by the maximum: a median of 12 s with a longest
    // run of 31 s misses the 30 s target.
    return {
        {fmt::format("reconnect: broker back -> first report, median of {} (away {} s)", runs, broker_away.count()),
         fmt::format("{:.2f} s", back_median), fmt::format("< {:.0f} s", target_back_seconds),
         back_max < target_back_seconds},
        {"reconnect: broker back -> first report, longest", fmt::format("{:.2f} s", back_max)},
        {"reconnect: broker killed -> first report again, longest", fmt::format("{:.2f} s", total_max),
         fmt::format("< {:.0f} s", target_total_seconds), total_max < target_total_seconds},
        {"reconnect: broker killed -> first report again, median", fmt::format("{:.2f} s", total_median)},
    };
}
