/*
 * Kills and restarts a broker under a running agent and works out how much of the broker's up time
 * the agent was connected. Two lists of time spans are built side by side: the broker's lives,
 * noted by the main thread, and the agent's connected spans, noted by ConnectedSpans from the
 * supervisor's reports. When the run is over, each life is intersected with the connected spans,
 * which gives the share, the lives without any connection and the reconnection lags.
 */
#include "flapping.h"

#include "quiet_console.h"
#include "setup.h"
#include "support/broker.h"
#include "support/fake_instruments.h"

#include "agentV2/supervisor/session_supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 14 lives of 15 to 40 s make a run of 210 to 560 s, plus the restarts.
constexpr int lives = 14;
constexpr auto shortest_life = 15s;
constexpr auto longest_life = 40s;
constexpr double target_share = 0.90;

const std::string key = "bench-flapping";

struct Span {
    Clock::time_point from;
    Clock::time_point to;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The spans during which the supervisor reported the agent connected.
class ConnectedSpans {
public:
    // The returned listener keeps a pointer to this object, which therefore has to outlive the
    // supervisor that calls it.
    SessionSupervisor::Listener listener() {
        return [this](const LinkStatus& status) {
            const std::lock_guard lock(mutex);
            const auto now = Clock::now();
            if (status.state == LinkStatus::State::connected) {
                // Opens a span that the next report of another state closes. Such a report with no
                // span open, as before the first connection, changes nothing.
                since = now;
            } else if (since) {
                spans.push_back({*since, now});
                since.reset();
            }
        };
    }
    // A connection still open is closed at `end` in the copy only. If it began after `end`, the
    // span runs backwards, and overlap() counts it as zero.
    std::vector<Span> until(Clock::time_point end) {
        const std::lock_guard lock(mutex);
        std::vector<Span> all = spans;
        if (since) all.push_back({*since, end});
        return all;
    }

private:
    std::mutex mutex;  // guards spans and since
    std::vector<Span> spans;
    std::optional<Clock::time_point> since;
};

// A life from 0 to 20 s and a connection from 15 to 30 s share 5 s. Spans that only touch, lie
// apart or run backwards share nothing.
Clock::duration overlap(const Span& a, const Span& b) {
    const auto from = std::max(a.from, b.from);
    const auto to = std::min(a.to, b.to);
    return to > from ? to - from : Clock::duration::zero();
}

}  // namespace

Table bench_flapping() {
    Broker broker(bench::broker_config);
    fake::Instrument instrument;
    instrument.resource_name = bench::resource_name;
    instrument.identity = bench::identity;
    const fake::FakeInstruments lab{{instrument}};
    ConnectedSpans connected;
    AgentMqtt::Options options;
    options.broker.port = broker.port();
    options.resource_manager = lab.factory();
    auto supervisor = std::make_shared<SessionSupervisor>(
        SessionSettings{key, "127.0.0.1", key, bench::results_topic, options}, nullptr, connected.listener());

    std::vector<Span> up;
    {
        const QuietConsole quiet;
        std::thread network([supervisor] { supervisor->run(); });
        // The fixed seed repeats the same sequence of life lengths, so that runs can be compared.
        std::mt19937 random(20240607);
        std::uniform_int_distribution<long> life_ms(std::chrono::milliseconds(shortest_life).count(),
                                                    std::chrono::milliseconds(longest_life).count());
        auto since = Clock::now();
        for (int life = 0; life < lives; ++life) {
            std::this_thread::sleep_for(std::chrono::milliseconds(life_ms(random)));
            broker.kill();
            // A life ends once kill() has returned and the next begins once start() has, so the
            // gap between them counts neither for nor against the agent.
            up.push_back({since, Clock::now()});
            broker.start();
            since = Clock::now();
        }
        supervisor->stop();
        network.join();
    }

    // Cut at the end of the last life: the broker is started once more after it, and the agent may
    // connect again before it is stopped.
    const std::vector<Span> spans = connected.until(up.back().to);
    Clock::duration up_time{}, subscribed{};
    int silent_lives = 0;
    std::vector<double> lags;  // from the broker's start to the agent's subscription, in seconds
    for (const Span& life : up) {
        up_time += life.to - life.from;
        Clock::duration in_life{};
        std::optional<Clock::time_point> first;
        for (const Span& span : spans) {
            const auto shared = overlap(life, span);
            in_life += shared;
            // Spans are in time order, so the first one that overlaps gives the lag. One that
            // began before this life is moved to the life's start and gives a lag of 0.
            if (shared > Clock::duration::zero() && !first) first = std::max(span.from, life.from);
        }
        subscribed += in_life;
        if (in_life == Clock::duration::zero()) ++silent_lives;
        // A life without a connection enters with its whole length, so it pushes the median and
        // the longest lag up instead of dropping out.
        lags.push_back(first ? seconds(*first - life.from) : seconds(life.to - life.from));
    }
    std::sort(lags.begin(), lags.end());
    const double share = seconds(subscribed) / seconds(up_time);
    return {
        {fmt::format("flapping broker: share of up time subscribed ({} lives of {}-{} s)", lives,
                     shortest_life.count(), longest_life.count()),
         fmt::format("{:.1f} %", share * 100.0), fmt::format(">= {:.0f} %", target_share * 100.0), share >= target_share},
        {"flapping broker: lives in which the agent never subscribed", fmt::format("{} of {}", silent_lives, lives)},
        {"flapping broker: broker up -> agent subscribed, median and longest",
         fmt::format("{:.2f} s, {:.2f} s", lags[lags.size() / 2], lags.back())},
    };
}
