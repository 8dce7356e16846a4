#include "payload_memory.h"

#include "bench_client.h"
#include "process_memory.h"
#include "setup.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "visa/fakevisa/fake_bench.h"

#include <fmt/format.h>

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double target_ratio = 3.0;
// The log records' buffers and the parser's own, whatever the message's size.
constexpr std::size_t fixed_allowance_mib = 1;
const std::string key = "bench-payload";

struct Shape {
    const char* name;
    // The payload of `size` bytes; `size` is large, the fixed parts are small.
    std::string (*make)(std::size_t size);
    // Memory allowed beyond the target ratio and the fixed allowance: the values of a message
    // may take 16 MiB more than its text before it is refused.
    std::size_t allowance_mib = 0;
};

// Not JSON, and costly to find out: one string that never ends.
std::string garbage(std::size_t size) { return "[\"" + std::string(size - 2, 'g'); }

// A query whose userId comes back in the result.
std::string echoed(std::size_t size) {
    const std::string head = R"({"commandType": "query", "transactionId": "t", "serialNumber": "", "command": "X?", "params": null, "userId": ")";
    const std::string tail = R"(", "channel": 1})";
    return head + std::string(size - head.size() - tail.size(), 'e') + tail;
}

// JSON whose values would take thirty times its size: refused past the memory limit.
std::string small_values(std::size_t size) {
    std::string text = "[0";
    text.reserve(size);
    while (text.size() + 3 <= size) text += ",0";
    return text + std::string(size - text.size() - 1, ' ') + "]";
}

std::string tail(const std::string& text) { return text.size() > 2000 ? text.substr(text.size() - 2000) : text; }

struct Figures {
    long before_kb = 0;  // VmRSS before the payload
    long peak_kb = 0;    // VmHWM after it
    std::uintmax_t log_bytes = 0;
};

// One fresh orvanta-agentd per payload, so its high-water mark belongs to that message.
Figures measure(const Shape& shape, std::size_t size) {
    const Broker broker(bench::broker_config);
    const FakeVisaBench visa(R"({"instruments": []})");
    const TempDir home;
    std::filesystem::create_directories(home / ".agent");
    write_file(home / ".agent" / "config.json", R"({"host": "127.0.0.1", "key": ")" + key + R"("})");
    const auto log_file = home / "appdata/OrvantaAgent/logs/orvanta-agent.log";

    BenchClient client(broker.port(), "bench-payload-client");
    client.subscribe(bench::results_topic);
    std::vector<std::pair<std::string, std::string>> environment = port_redirect_environment(broker.port());
    environment.insert(environment.end(), {{"HOME", home.path().string()}, {"APPDATA", (home / "appdata").string()}});
    ChildProcess agentd({ORVANTA_AGENTD}, environment);
    if (!client.wait_for(bench::is_report, 20s))
        throw std::runtime_error("payload memory: orvanta-agentd never reported; its output:\n" + agentd.err());
    client.publish(key, bench::start_message());
    client.wait_for([](std::string_view) { return false; }, 1s);

    Figures figures;
    figures.before_kb = read_memory(agentd.process_id()).rss_kb;
    const auto log_before = std::filesystem::file_size(log_file);
    {
        const std::string payload = shape.make(size);
        client.publish(key, payload);
        client.flush(120s);
    }
    // The marker's answer says the payload was dealt with, and that the agent still answers.
    client.publish(key, bench::query_message("marker", 0));
    if (!client.wait_for([](std::string_view payload) { return bench::is_result(payload, "marker", 0); }, 300s))
        throw std::runtime_error(std::string("payload memory: no answer after the ") + shape.name +
                                 " payload; the end of orvanta-agentd's output:\n" + tail(agentd.err()));
    figures.peak_kb = read_memory(agentd.process_id()).hwm_kb;
    figures.log_bytes = std::filesystem::file_size(log_file) - log_before;

    agentd.signal(SIGTERM);
    if (agentd.wait(20s) != 0) throw std::runtime_error("payload memory: orvanta-agentd did not stop cleanly");
    return figures;
}

}  // namespace

Table bench_payload_memory() {
    const Shape shapes[] = {{"garbage", garbage}, {"echoed", echoed}, {"small values", small_values, 16}};
    Table table;
    for (const std::size_t megabytes : {16, 100}) {
        for (const Shape& shape : shapes) {
            const std::size_t size = megabytes << 20;
            const Figures figures = measure(shape, size);
            const double used = (figures.peak_kb - figures.before_kb) * 1024.0;
            const std::size_t allowance_mib = fixed_allowance_mib + shape.allowance_mib;
            const double allowed = target_ratio * static_cast<double>(size) + static_cast<double>(allowance_mib << 20);
            const std::string target = fmt::format("<= {}x + {} MiB", target_ratio, allowance_mib);
            table.push_back({fmt::format("orvanta-agentd memory for one {} MB payload, {} (VmHWM - VmRSS before)", megabytes, shape.name),
                             format_ratio(used / static_cast<double>(size)), target, used <= allowed});
            table.push_back({fmt::format("log file bytes for that {} MB {} payload", megabytes, shape.name),
                             fmt::format("{}", figures.log_bytes)});
        }
    }
    return table;
}
