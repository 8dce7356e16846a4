/*
 * Times one query at a time from publish to answer, through the agent and through an echo client
 * on the same broker, and turns the two sets of samples into table rows. For each placement
 * bench_round_trip starts a fresh broker, measure collects the samples and rows reduces them to
 * percentiles. Only the samples leave the inner block, so broker, clients and agent are gone
 * before anything is computed. A missing or unexpected answer throws and ends the benchmark, so
 * the rows come from complete runs.
 */
#include "round_trip.h"

#include "bench_client.h"
#include "echo_client.h"
#include "in_process_agent.h"
#include "processor_pin.h"
#include "quiet_console.h"
#include "setup.h"
#include "support/broker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pairs of trips, not seconds: indexes 0 to 499 warm up and 500 to 5499 are kept.
constexpr int warm_up = 500;
constexpr int measured = 5000;
constexpr double target_ratio = 1.05;

const std::string key = "bench-round-trip";
const std::string echo_in = "bench/echo/in";
const std::string echo_out = "bench/echo/out";

// Nearest rank.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // The rank counts from 1, hence the final minus one: 5000 values at 0.50 give rank 2500, index
    // 2499. The clamp lifts a rank of 0 to 1; the values must not be empty.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double micros_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::micro>(end - start).count();
}

struct Samples {
    std::vector<double> agent;
    std::vector<double> echo;
};

Samples measure(int port) {
    const fake::FakeInstruments lab = bench::bench_lab();
    BenchClient client(port, "bench-round-trip-client");
    // Both subscriptions come before the agent is started, so that its first report, awaited
    // below, has a subscriber.
    client.subscribe(bench::results_topic);
    client.subscribe(echo_out);
    bench::InProcessAgent agent(port, key, lab);
    if (!client.wait_for(bench::is_report, 20s)) throw std::runtime_error("round trip: the agent never reported");
    // Carries the transaction id "t", the same one every query_message repeats.
    client.publish(key, bench::start_message());
    EchoClient echo(port, echo_in, echo_out);

    auto echo_trip = [&](const std::string& query) {
        const auto start = Clock::now();
        client.publish(echo_in, query);
        // The query text contains the loop index as its channel, so equality picks out this trip's
        // echo and no earlier one.
        const auto echoed = client.wait_for([&](std::string_view payload) { return payload == query; }, 10s);
        if (!echoed) throw std::runtime_error("round trip: the echo never came");
        // The end is the time stored with the message, not a clock read after the wait has
        // returned.
        return micros_since(start, echoed->at);
    };
    auto agent_trip = [&](const std::string& query, long channel) {
        const auto start = Clock::now();
        client.publish(key, query);
        const auto answered =
            client.wait_for([&](std::string_view payload) { return bench::is_result(payload, "u", channel); }, 10s);
        if (!answered) throw std::runtime_error("round trip: the query result never came");
        // The text is bench::measured_voltage without its line end. Without this check a result
        // with the right channel but another content would count as a round trip.
        if (answered->payload.find(R"("data": "+1.25E+01")") == std::string::npos)
            throw std::runtime_error("round trip: unexpected query result " + answered->payload);
        return micros_since(start, answered->at);
    };

    Samples samples;
    for (long i = 0; i < warm_up + measured; ++i) {
        const std::string query = bench::query_message("u", i);
        // Taking turns at going first, so neither side always follows the other.
        double echo_us = 0;
        double agent_us = 0;
        if (i % 2 == 0) {
            echo_us = echo_trip(query);
            agent_us = agent_trip(query, i);
        } else {
            agent_us = agent_trip(query, i);
            echo_us = echo_trip(query);
        }
        // Warm-up trips run in full, checks included; only their times are discarded.
        if (i < warm_up) continue;
        samples.echo.push_back(echo_us);
        samples.agent.push_back(agent_us);
    }
    return samples;
}

// The verdict compares the unrounded medians, while the table shows three decimals: a ratio of
// 1.0504 prints as 1.050x and still misses the target of 1.05. With an echo median of 200 us the
// agent may take up to 210 us.
Table rows(const Placement& placement, const Samples& samples) {
    const double agent_p50 = percentile(samples.agent, 0.50);
    const double echo_p50 = percentile(samples.echo, 0.50);
    const std::string where = "query round trip, " + placement.name + ": ";
    return {
        {where + "p50 agent", format_micros(agent_p50)},
        {where + "p50 echo floor", format_micros(echo_p50)},
        {where + "p50 agent / echo floor", format_ratio(agent_p50 / echo_p50), "<= " + format_ratio(target_ratio),
         agent_p50 <= target_ratio * echo_p50},
        {where + "p99 agent / echo floor",
         format_micros(percentile(samples.agent, 0.99)) + " / " + format_micros(percentile(samples.echo, 0.99))},
    };
}

}  // namespace

Table bench_round_trip() {
    Table table;
    for (const Placement& placement : placements()) {
        Samples samples;
        {
            // Declared outside the pin's block, so the broker keeps running after the pin that
            // governed its start has ended.
            std::unique_ptr<Broker> broker;
            {
                const ProcessorPin broker_pin(placement.broker_processor);
                broker = std::make_unique<Broker>(bench::broker_config);
            }
            // Set before measure creates the clients and the agent, so that they start under the
            // client's placement.
            const ProcessorPin client_pin(placement.client_processor);
            const QuietConsole quiet;
            samples = measure(broker->port());
        }
        const Table placed = rows(placement, samples);
        table.insert(table.end(), placed.begin(), placed.end());
    }
    table.push_back({"query round trips measured per placement, after a warm-up of " + std::to_string(warm_up),
                     std::to_string(measured)});
    return table;
}
