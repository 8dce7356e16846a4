#include "write_rate.h"

#include "agentV2/log.h"
#include "bench_client.h"
#include "setup.h"
#include "in_process_agent.h"
#include "quiet_console.h"
#include "support/broker.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int warm_up = 2000;
constexpr int writes = 50000;
constexpr double target_rate = 10000;

const std::string key = "bench-write-rate";

std::uintmax_t log_file_size() {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(agent_log::log_directory() / agent_log::file_name, ignored);
    return ignored ? 0 : size;
}

struct Burst {
    std::optional<double> seconds;  // nothing when the marker's result never came
    std::size_t reached = 0;        // writes the instrument received
    std::uintmax_t log_bytes = 0;
    bool broker_dropped = false;  // the broker said so in a notice
};

// `count` writes, then the marker query; timed from the first publish to the marker's result.
Burst burst(BenchClient& client, fake::FakeInstruments& lab, int count, long marker) {
    lab.clear_calls();
    const auto log_before = log_file_size();
    const std::string write = bench::write_message();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) client.publish(key, write);
    client.publish(key, bench::query_message("marker", marker));
    const auto done =
        client.wait_for([&](std::string_view payload) { return bench::is_result(payload, "marker", marker); }, 120s);
    Burst result;
    if (done) result.seconds = std::chrono::duration<double>(done->at - start).count();
    result.reached = lab.count(fake::Call::Kind::write, "VOLT 12.5");
    result.log_bytes = log_file_size() - log_before;
    return result;
}

Burst measure() {
    const Broker broker(bench::broker_config);
    fake::FakeInstruments lab = bench::bench_lab();
    BenchClient client(broker.port(), "bench-write-rate-client");
    client.subscribe(bench::results_topic);
    bench::InProcessAgent agent(broker.port(), key, lab);
    if (!client.wait_for(bench::is_report, 20s)) throw std::runtime_error("write rate: the agent never reported");
    client.publish(key, bench::start_message());
    burst(client, lab, warm_up, 0);
    Burst measured = burst(client, lab, writes, 1);
    measured.broker_dropped = broker.log().find("dropped") != std::string::npos;
    return measured;
}

}  // namespace

Table bench_write_rate() {
    Burst measured;
    {
        const QuietConsole quiet;
        measured = measure();
    }
    const std::string what = fmt::format("write commands per second ({} writes, DEBUG log to file)", writes);
    Table table;
    if (measured.seconds) {
        const double rate = writes / *measured.seconds;
        table.push_back({what, format_rate(rate), ">= " + format_rate(target_rate), rate >= target_rate});
    } else {
        table.push_back({what, "marker lost", ">= " + format_rate(target_rate), false});
    }
    table.push_back({"writes that reached the instrument", fmt::format("{} of {}", measured.reached, writes), "all",
                     measured.reached == writes});
    table.push_back({"broker notices of dropped messages", measured.broker_dropped ? "yes" : "none", "none",
                     !measured.broker_dropped});
    table.push_back({"log file bytes per write command", fmt::format("{:.0f} B", double(measured.log_bytes) / writes)});
    return table;
}
