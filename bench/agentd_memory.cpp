/*
 * Runs the headless agent as a child process against its own broker and a fake VISA library, and
 * reads the child's memory when idle, during a burst of commands and after it. measure()
 * subscribes before the child starts, so the first report cannot be missed, and waits for a last
 * marker query to learn that the burst is over. PeakSampler watches the child from a second thread
 * for the length of the burst. bench_agentd_memory() turns the figures into table rows, two of
 * which carry a target.
 */
#include "agentd_memory.h"

#include "bench_client.h"
#include "process_memory.h"
#include "setup.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "visa/fakevisa/fake_bench.h"

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Keep burst_queries a divisor of burst_writes: 20000 / 2000 gives one query to every 10 writes.
// With more queries than writes the quotient would be 0, and the loop in measure() would take a
// remainder by zero.
constexpr int burst_writes = 20000;
constexpr int burst_queries = 2000;
// In units of 1024 bytes, like the kB figures it is compared with: 10,000,000 / 1024 = 9765.6, so
// 9765 kB passes and 9766 kB does not.
constexpr double target_idle_kb = 10e6 / 1024;  // 10 MB

const std::string key = "bench-agentd";

// Reads VmRSS every few milliseconds while it lives and keeps the largest.
class PeakSampler {
public:
    // The thread starts in the initializer list, so stopping and peak must stay declared before
    // sampler; otherwise the lambda could use them before they are initialised.
    explicit PeakSampler(pid_t pid)
        : sampler([this, pid] {
              try {
                  while (!stopping) {
                      // Load and store are two separate steps, which is enough because this thread
                      // is the only writer of peak.
                      peak = std::max(peak.load(), read_memory(pid).rss_kb);
                      std::this_thread::sleep_for(5ms);
                  }
              } catch (const std::exception&) {
                  // The process is gone; the caller finds out for itself.
              }
          }) {}
    ~PeakSampler() {
        stopping = true;
        sampler.join();
    }
    long peak_kb() const { return peak; }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> peak{0};
    std::thread sampler;
};

struct Figures {
    Memory idle;
    long burst_peak_kb = 0;
    Memory after;
    std::size_t writes_handled = 0;
};

Figures measure() {
    const Broker broker(bench::broker_config);
    const int port = broker.port();
    const FakeVisaBench visa(R"({"instruments": [{"resource": "USB0::0x1AB1::0x0E11::SN1::INSTR",
        "idn": "ACME,PS-1,SN1,1.0\n", "replies": {"MEAS:VOLT?": "+1.25E+01\n"}}]})");
    const TempDir home;
    std::filesystem::create_directories(home / ".agent");
    // The file names a host and a key but no port; the broker's port is handed over through the
    // child's environment instead.
    write_file(home / ".agent" / "config.json", R"({"host": "127.0.0.1", "key": ")" + key + R"("})");

    BenchClient client(port, "bench-agentd-client");
    client.subscribe(bench::results_topic);
    std::vector<std::pair<std::string, std::string>> environment = port_redirect_environment(port);
    environment.insert(environment.end(), {{"HOME", home.path().string()}, {"APPDATA", (home / "appdata").string()}});
    ChildProcess agentd({ORVANTA_AGENTD}, environment);
    if (!client.wait_for(bench::is_report, 20s))
        throw std::runtime_error("memory: orvanta-agentd never reported; its output:\n" + agentd.err());
    // Idle: a moment after the report, with nothing to do.
    client.wait_for([](std::string_view) { return false; }, 2s);
    Figures figures;
    figures.idle = read_memory(agentd.process_id());

    {
        // Lives only in this block, so the peak covers the burst and neither the start-up nor the
        // idle wait.
        const PeakSampler sampler(agentd.process_id());
        client.publish(key, bench::start_message());
        const std::string write = bench::write_message();
        for (int i = 0; i < burst_writes; ++i) {
            client.publish(key, write);
            // True for i = 0, 10, ... 19990, which makes 2000 queries, each with i as its channel.
            if (i % (burst_writes / burst_queries) == 0) client.publish(key, bench::query_message("u", i));
        }
        // Sent after everything else on the same topic and under a user name of its own, so no
        // result of the burst's queries can be mistaken for it.
        client.publish(key, bench::query_message("marker", 0));
        if (!client.wait_for([](std::string_view payload) { return bench::is_result(payload, "marker", 0); }, 120s))
            throw std::runtime_error("memory: the burst's marker query never came back");
        figures.burst_peak_kb = sampler.peak_kb();
    }
    figures.after = read_memory(agentd.process_id());
    const auto visa_writes = visa.calls("viWrite ");
    // Queries are written to the instrument too, so only calls carrying the burst's own command
    // are counted, to be compared with burst_writes.
    figures.writes_handled = static_cast<std::size_t>(std::count_if(
        visa_writes.begin(), visa_writes.end(), [](const std::string& line) { return line.find(R"("VOLT 12.5\r\n")") != std::string::npos; }));

    agentd.signal(SIGTERM);
    if (agentd.wait(20s) != 0) throw std::runtime_error("memory: orvanta-agentd did not stop cleanly on SIGTERM");
    return figures;
}

}  // namespace

Table bench_agentd_memory() {
    const Figures figures = measure();
    return {
        {"orvanta-agentd VmRSS, idle after its first report", format_megabytes(figures.idle.rss_kb),
         "< " + format_megabytes(target_idle_kb), figures.idle.rss_kb < target_idle_kb},
        {"orvanta-agentd RssAnon (heap, stacks), idle", format_megabytes(figures.idle.anonymous_kb)},
        {fmt::format("orvanta-agentd VmRSS, peak during {} writes + {} queries", burst_writes, burst_queries),
         format_megabytes(figures.burst_peak_kb)},
        {"orvanta-agentd VmRSS, after the burst", format_megabytes(figures.after.rss_kb)},
        {"orvanta-agentd RssAnon (heap, stacks), after the burst", format_megabytes(figures.after.anonymous_kb)},
        {"orvanta-agentd VmHWM, after the burst", format_megabytes(figures.after.hwm_kb)},
        {"writes that reached the test VISA library", fmt::format("{} of {}", figures.writes_handled, burst_writes),
         "all", figures.writes_handled == burst_writes},
    };
}
