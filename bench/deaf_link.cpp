/*
 * Measures how long an agent takes to recover from a connection that looks alive but delivers
 * nothing. The agent runs under its session supervisor on a second thread and reaches the broker
 * through a proxy that silences the first connection, while the measuring client talks to the
 * broker directly and is not affected. The supervisor's listener stores the time of the first
 * connection, and the main loop keeps asking until a result comes back; the difference is the
 * figure.
 */
#include "deaf_link.h"

#include "bench_client.h"
#include "quiet_console.h"
#include "setup.h"
#include "support/broker.h"
#include "support/fake_instruments.h"
#include "support/mqtt_proxy.h"

#include "agentV2/supervisor/session_supervisor.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto target = 150s;
constexpr auto give_up = 300s;

const std::string key = "bench-deaf-link";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Table bench_deaf_link() {
    Broker broker(bench::broker_config);
    MqttProxy proxy(broker.port());
    // Has to precede the supervisor's start, because it applies to the next connection made
    // through the proxy.
    proxy.silence_next_connections(1);
    fake::Instrument instrument;
    instrument.resource_name = bench::resource_name;
    instrument.identity = bench::identity;
    instrument.replies = {{"MEAS:VOLT?", bench::measured_voltage}};
    const fake::FakeInstruments lab{{instrument}};
    AgentMqtt::Options options;
    options.broker.port = proxy.port();
    options.resource_manager = lab.factory();
    // Clock ticks of the first connection, 0 while there has been none; written by the listener
    // and read by the main loop.
    std::atomic<Clock::rep> first_connected{0};
    auto supervisor = std::make_shared<SessionSupervisor>(
        SessionSettings{key, "127.0.0.1", key, bench::results_topic, options}, nullptr,
        [&](const LinkStatus& status) {
            // Fresh on each call, since a failed exchange overwrites it. The exchange succeeds
            // only while the stored value is 0, so later reconnections leave the first time in
            // place.
            Clock::rep none = 0;
            if (status.state == LinkStatus::State::connected)
                first_connected.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        });

    std::optional<Clock::duration> answered_after;
    {
        const QuietConsole quiet;
        std::thread network([supervisor] { supervisor->run(); });
        BenchClient client(broker.port(), "bench-deaf-link-client");
        client.subscribe(bench::results_topic);
        const auto started = Clock::now();
        for (long asked = 0; Clock::now() - started < give_up && !answered_after; ++asked) {
            client.publish(key, bench::start_message());
            client.publish(key, bench::query_message("deaf", asked));
            // Accepts a result for any of the queries asked so far, so a late answer counts as
            // well. The 1 s limit also sets the pace of asking.
            const auto answer = client.wait_for(
                [](std::string_view payload) { return payload.find(R"("userId": "deaf")") != std::string_view::npos; },
                1s);
            if (answer && first_connected != 0)
                answered_after = answer->at - Clock::time_point(Clock::duration(first_connected.load()));
        }
        supervisor->stop();
        network.join();
    }
    if (!answered_after) throw std::runtime_error("deaf link: no query answered within 300 s");
    return {
        {"deaf link: first connection -> first answered query", fmt::format("{:.1f} s", seconds(*answered_after)),
         fmt::format("< {} s", target.count()), *answered_after < target},
    };
}
