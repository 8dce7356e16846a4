/*
 * Sends bursts of write commands to the agent and to an echo client on the same broker, and
 * compares how many each gets through per second. bench_write_rate starts a fresh broker for each
 * placement, measure runs the warm-up and the rounds, burst times a single burst by its closing
 * marker query, and rows takes medians over the rounds. A marker that never returns in a round
 * ends that placement's rounds and becomes a missed row, whereas an agent that never reports
 * throws.
 */
#include "write_rate.h"

#include "agentV2/log.h"
#include "bench_client.h"
#include "echo_client.h"
#include "in_process_agent.h"
#include "processor_pin.h"
#include "quiet_console.h"
#include "setup.h"
#include "support/broker.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int warm_up = 2000;
constexpr int writes = 50000;
constexpr double target_ratio = 0.9;

const std::string key = "bench-write-rate";
const std::string echo_in = "bench/echo/in";
const std::string echo_out = "bench/echo/out";

std::uintmax_t log_file_size() {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(agent_log::log_directory() / agent_log::file_name, ignored);
    // A size that cannot be read, as before the file exists, counts as 0, so the first difference
    // is then the whole file.
    return ignored ? 0 : size;
}

// `count` writes to `topic`, then the marker query; seconds from the first publish to the
// marker's answer, nothing when it never came.
std::optional<double> burst(BenchClient& client, const std::string& topic, int count, long marker,
                            const std::function<bool(std::string_view)>& answered) {
    const std::string write = bench::write_message();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) client.publish(topic, write);
    // Goes last and to the same topic as the writes, so its answer marks the end of the burst.
    client.publish(topic, bench::query_message("marker", marker));
    const auto done = client.wait_for(answered, 120s);
    if (!done) return std::nullopt;
    return std::chrono::duration<double>(done->at - start).count();
}

// Bursts of the agent and of its floor take turns, so a change in the machine's load meets both.
constexpr int rounds = 3;

// What measure hands to rows. The three vectors gain one entry each per completed round, while
// reached and log_bytes are overwritten and describe the last agent burst.
struct Measured {
    std::vector<double> agent_rates;
    std::vector<double> echo_rates;
    std::vector<double> ratios;  // of each round
    bool marker_lost = false;
    std::size_t reached = 0;  // writes the instrument received in the agent's last burst
    std::uintmax_t log_bytes = 0;
    bool broker_dropped = false;  // the broker said so in a notice
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The middle of three rounds is index 1; an even count would give the upper of the two middle
    // values. The values must not be empty, which rows ensures by returning early when a marker
    // was lost.
    return values[values.size() / 2];
}

Measured measure(const Broker& broker) {
    fake::FakeInstruments lab = bench::bench_lab();
    BenchClient client(broker.port(), "bench-write-rate-client");
    client.subscribe(bench::results_topic);
    client.subscribe(echo_out);
    bench::InProcessAgent agent(broker.port(), key, lab);
    if (!client.wait_for(bench::is_report, 20s)) throw std::runtime_error("write rate: the agent never reported");
    client.publish(key, bench::start_message());
    EchoClient echo(broker.port(), echo_in, echo_out);

    auto echo_burst = [&](int count, long marker) {
        const std::string query = bench::query_message("marker", marker);
        // The echo is the query text itself, while the agent's answer has the form of a result, so
        // both sides can use the same marker number without being confused.
        return burst(client, echo_in, count, marker, [&](std::string_view payload) { return payload == query; });
    };
    auto agent_burst = [&](int count, long marker) {
        return burst(client, key, count, marker,
                     [&](std::string_view payload) { return bench::is_result(payload, "marker", marker); });
    };

    // The warm-up uses marker 0 and the rounds count from 1, so a late warm-up answer cannot end a
    // measured burst. Its outcome is ignored.
    echo_burst(warm_up, 0);
    agent_burst(warm_up, 0);
    Measured measured;
    for (int round = 1; round <= rounds && !measured.marker_lost; ++round) {
        std::optional<double> echo_seconds;
        std::optional<double> agent_seconds;
        auto run_agent = [&] {
            // Forgets the calls of the warm-up or the previous round, so that the count below
            // covers this burst alone.
            lab.clear_calls();
            const auto log_before = log_file_size();
            agent_seconds = agent_burst(writes, round);
            // "VOLT 12.5" is the command and params of write_message as the instrument receives
            // them.
            measured.reached = lab.count(fake::Call::Kind::write, "VOLT 12.5");
            measured.log_bytes = log_file_size() - log_before;
        };
        // Rounds 1 and 3 start with the echo, round 2 with the agent.
        if (round % 2) {
            echo_seconds = echo_burst(writes, round);
            run_agent();
        } else {
            run_agent();
            echo_seconds = echo_burst(writes, round);
        }
        // Has to be settled before the divisions below, which dereference both times.
        measured.marker_lost = !echo_seconds || !agent_seconds;
        if (measured.marker_lost) break;
        measured.echo_rates.push_back(writes / *echo_seconds);
        measured.agent_rates.push_back(writes / *agent_seconds);
        // Paired within the round, so that both rates come from bursts run close together.
        measured.ratios.push_back(measured.agent_rates.back() / measured.echo_rates.back());
    }
    // Searches the broker's whole log, so a drop during the warm-up counts too.
    measured.broker_dropped = broker.log().find("dropped") != std::string::npos;
    return measured;
}

Table rows(const Placement& placement, const Measured& measured) {
    const std::string where = "write commands per second, " + placement.name + ": ";
    const std::string target = ">= " + format_ratio(target_ratio);
    // The medians further down may have no rounds to work on here, so this single row stands for
    // the placement.
    if (measured.marker_lost) return {{where + "agent / echo floor", "marker lost", target, false}};
    // The median of the ratios, not the ratio of the medians. Agent rates 9, 12, 10 against echo
    // rates 10, 15, 10 give 0.9, 0.8, 1.0 and so 0.9, where the medians alone would give 1.0.
    const double ratio = median(measured.ratios);
    return {
        {where + "agent", format_rate(median(measured.agent_rates))},
        {where + "echo floor", format_rate(median(measured.echo_rates))},
        {where + "agent / echo floor", format_ratio(ratio), target, ratio >= target_ratio},
        {where + "writes that reached the instrument", fmt::format("{} of {}", measured.reached, writes), "all",
         measured.reached == writes},
        {where + "broker notices of dropped messages", measured.broker_dropped ? "yes" : "none", "none",
         !measured.broker_dropped},
    };
}

}  // namespace

Table bench_write_rate() {
    Table table;
    std::uintmax_t log_bytes = 0;
    for (const Placement& placement : placements()) {
        Measured measured;
        {
            std::unique_ptr<Broker> broker;
            {
                const ProcessorPin broker_pin(placement.broker_processor);
                broker = std::make_unique<Broker>(bench::broker_config);
            }
            const ProcessorPin client_pin(placement.client_processor);
            const QuietConsole quiet;
            measured = measure(*broker);
        }
        const Table placed = rows(placement, measured);
        table.insert(table.end(), placed.begin(), placed.end());
        // Overwritten each time, so the bytes per write in the last row come from the last
        // placement.
        log_bytes = measured.log_bytes;
    }
    table.push_back({fmt::format("write commands per second: bursts of {} writes with the DEBUG log to a file, "
                                 "median of {} rounds per placement", writes, rounds), ""});
    // The marker query's log records are part of the bytes but not of the divisor, a negligible
    // share among 50000 writes.
    table.push_back({"log file bytes per write command", fmt::format("{:.0f} B", double(log_bytes) / writes)});
    return table;
}
