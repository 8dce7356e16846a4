#include "write_rate.h"

#include "agentV2/log.h"
#include "bench_client.h"
#include "echo_client.h"
#include "in_process_agent.h"
#include "quiet_console.h"
#include "setup.h"
#include "support/broker.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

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
    return ignored ? 0 : size;
}

// `count` writes to `topic`, then the marker query; seconds from the first publish to the
// marker's answer, nothing when it never came.
std::optional<double> burst(BenchClient& client, const std::string& topic, int count, long marker,
                            const std::function<bool(std::string_view)>& answered) {
    const std::string write = bench::write_message();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) client.publish(topic, write);
    client.publish(topic, bench::query_message("marker", marker));
    const auto done = client.wait_for(answered, 120s);
    if (!done) return std::nullopt;
    return std::chrono::duration<double>(done->at - start).count();
}

struct Measured {
    std::optional<double> agent_seconds;
    std::optional<double> echo_seconds;
    std::size_t reached = 0;  // writes the instrument received
    std::uintmax_t log_bytes = 0;
    bool broker_dropped = false;  // the broker said so in a notice
};

Measured measure() {
    const Broker broker(bench::broker_config);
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
        return burst(client, echo_in, count, marker, [&](std::string_view payload) { return payload == query; });
    };
    auto agent_burst = [&](int count, long marker) {
        return burst(client, key, count, marker,
                     [&](std::string_view payload) { return bench::is_result(payload, "marker", marker); });
    };

    echo_burst(warm_up, 0);
    agent_burst(warm_up, 0);
    Measured measured;
    measured.echo_seconds = echo_burst(writes, 1);
    lab.clear_calls();
    const auto log_before = log_file_size();
    measured.agent_seconds = agent_burst(writes, 1);
    measured.reached = lab.count(fake::Call::Kind::write, "VOLT 12.5");
    measured.log_bytes = log_file_size() - log_before;
    measured.broker_dropped = broker.log().find("dropped") != std::string::npos;
    return measured;
}

std::string rate(const std::optional<double>& seconds) {
    return seconds ? format_rate(writes / *seconds) : "marker lost";
}

}  // namespace

Table bench_write_rate() {
    Measured measured;
    {
        const QuietConsole quiet;
        measured = measure();
    }
    const std::string what = fmt::format("write commands per second ({} writes", writes);
    Table table;
    table.push_back({what + ", DEBUG log to file): agent", rate(measured.agent_seconds)});
    table.push_back({what + "): echo floor", rate(measured.echo_seconds)});
    const bool both = measured.agent_seconds && measured.echo_seconds;
    // Rates: the floor's time over the agent's.
    const double ratio = both ? *measured.echo_seconds / *measured.agent_seconds : 0;
    table.push_back({"write commands per second: agent / echo floor", both ? format_ratio(ratio) : "marker lost",
                     ">= " + format_ratio(target_ratio), both && ratio >= target_ratio});
    table.push_back({"writes that reached the instrument", fmt::format("{} of {}", measured.reached, writes), "all",
                     measured.reached == writes});
    table.push_back({"broker notices of dropped messages", measured.broker_dropped ? "yes" : "none", "none",
                     !measured.broker_dropped});
    table.push_back({"log file bytes per write command", fmt::format("{:.0f} B", double(measured.log_bytes) / writes)});
    return table;
}
