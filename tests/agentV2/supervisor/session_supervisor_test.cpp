// The session supervisor against a real mosquitto that the tests kill and restart; instruments
// are fakes. Back-off delays are shortened where a test would otherwise wait for them.
#include "agentV2/session_fixture.h"
#include "agentV2/supervisor/session_supervisor.h"
#include "json/json.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using State = LinkStatus::State;
using namespace session_test;

const std::string report = R"({"agentKey": "agent-key", "serialNumbers": ["SN000123"], "tag": "report"})";

// The link changes a supervisor reported, in order, each with when it came.
class Seen {
public:
    struct Report {
        LinkStatus status;
        std::chrono::steady_clock::time_point at;
    };

    SessionSupervisor::Listener listener() {
        return [this](const LinkStatus& status) {
            std::lock_guard lock(mutex);
            reports.push_back({status, std::chrono::steady_clock::now()});
            changed.notify_all();
        };
    }
    std::size_t count(State state) {
        std::lock_guard lock(mutex);
        return count_locked(state);
    }
    // Waits until `state` has been reported more than `before` times.
    bool wait_for(State state, std::size_t before, std::chrono::seconds deadline = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return count_locked(state) > before; });
    }
    std::vector<LinkStatus> all() {
        std::vector<LinkStatus> statuses;
        for (const Report& report : timeline()) statuses.push_back(report.status);
        return statuses;
    }
    std::vector<Report> timeline() {
        std::lock_guard lock(mutex);
        return reports;
    }

private:
    std::size_t count_locked(State state) const {
        return static_cast<std::size_t>(
            std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.status.state == state; }));
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> reports;
};

// A supervisor on its own network thread, stopped and joined at the end.
class Supervised {
public:
    Supervised(int port, const fake::FakeInstruments& lab, SessionSupervisor::Listener listener, BackoffOptions backoff,
               std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now,
               std::chrono::milliseconds report_period = 10s) {
        AgentMqtt::Options options;
        options.broker.port = port;
        options.report_period = report_period;
        options.clock = std::move(clock);
        options.resource_manager = lab.factory();
        supervisor = std::make_shared<SessionSupervisor>(SessionSettings{key, "127.0.0.1", key, results, options},
                                                         nullptr, std::move(listener), backoff);
        network = std::thread([this] { supervisor->run(); });
    }
    ~Supervised() { join(); }
    void join() {
        supervisor->stop();
        if (network.joinable()) network.join();
    }

    std::shared_ptr<SessionSupervisor> supervisor;
    std::thread network;
};

const BackoffOptions quick{20ms, 100ms};

std::size_t entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

class SupervisorTest : public testing::Test {
protected:
    Broker broker;
    fake::FakeInstruments lab{{fake::supply()}};
    Seen seen;
};

TEST_F(SupervisorTest, ABrokerRestartIsInvisibleToAPeerInTheMiddleOfATransaction) {
    LogCapture log(agent_log::channels().agentmqtt);
    // The start reads 1000; the query after the reconnect reads 1007.
    std::atomic<int> readings{0};
    auto first_client = std::make_unique<MqttClient>(broker.port());
    first_client->subscribe(results);
    Supervised agent(broker.port(), lab, seen.listener(), {}, [&] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(readings++ == 0 ? 1000 : 1007));
    });
    {
        MqttClient& client = *first_client;
        // The report follows the agent's subscription at the broker: commands reach it from here on.
        ASSERT_EQ(client.next(20s), report);
        client.publish(key, R"({"commandType": "start", "transactionId": "t"})");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (readings == 0 && std::chrono::steady_clock::now() < deadline)  // the start is processed
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(readings, 1);
    }
    first_client.reset();
    broker.kill();
    ASSERT_TRUE(seen.wait_for(State::retrying, 0));
    std::this_thread::sleep_for(2s);  // the broker stays away a while; retries fail meanwhile
    broker.start();

    MqttClient client(broker.port());
    client.subscribe(results);
    // Back in time for the first retry after the broker's return (2 + 2 + 4 s at most). Its first
    // report may come before the client's subscription; the next is ten seconds later.
    ASSERT_TRUE(seen.wait_for(State::connected, 1));
    EXPECT_EQ(client.next(20s), report);
    client.publish(key, R"({"commandType": "query", "transactionId": "t", "serialNumber": "SN000123",
                             "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": 1})");
    EXPECT_EQ(client.next(20s), R"({"userId": "u", "channel": 1, "data": "+1.250000E+01", "interval": 7, "tag": "query"})");

    EXPECT_THAT(log.lines(), Contains(testing::MatchesRegex(
                                 "WARNING - after_end - Broker connection ended: (the MQTT broker 127\\.0\\.0\\.1:[0-9]+ "
                                 "closed the connection|the connection to the MQTT broker 127\\.0\\.0\\.1:[0-9]+ was "
                                 "lost: .*)\\. Reconnecting in (0\\.[5-9]|1\\.[0-9]|2\\.0) s\\.")));
    EXPECT_THAT(log.lines(), Contains(testing::MatchesRegex(
                                 "WARNING - after_end - Broker connection ended: cannot connect to the MQTT broker "
                                 "127\\.0\\.0\\.1:[0-9]+: Connection refused\\. Reconnecting in [0-9.]+ s\\.")));
    const auto statuses = seen.all();
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[0].state, State::connecting);
    EXPECT_EQ(statuses[1].state, State::connected);
    EXPECT_EQ(statuses[2].state, State::retrying);
    // A broker killed with data in flight may reset the connection rather than close it.
    EXPECT_TRUE(statuses[2].last_end.kind == LinkEnd::Kind::closed || statuses[2].last_end.kind == LinkEnd::Kind::lost);
    // The first retry spread from half to twice the first delay.
    EXPECT_GE(statuses[2].retry_in, 500ms);
    EXPECT_LE(statuses[2].retry_in, 2000ms);
}

TEST_F(SupervisorTest, OneReportThreadAfterReconnecting) {
    Supervised agent(broker.port(), lab, seen.listener(), quick, std::chrono::steady_clock::now, 400ms);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(seen.wait_for(State::connected, i));
        broker.kill();
        ASSERT_TRUE(seen.wait_for(State::retrying, i));
        broker.start();
    }
    ASSERT_TRUE(seen.wait_for(State::connected, 3));
    MqttClient client(broker.port());
    client.subscribe(results);
    ASSERT_EQ(client.next(), report);
    // Two report threads would send twice per period.
    const auto start = std::chrono::steady_clock::now();
    int reports = 0;
    while (std::chrono::steady_clock::now() - start < 2s) {
        if (client.next(100ms)) ++reports;
    }
    EXPECT_LE(reports, 6);  // 2 s / 400 ms, and one to spare
}

TEST_F(SupervisorTest, AnUnreachableBrokerIsRetriedQuietlyUntilItComes) {
    broker.kill();
    Supervised agent(broker.port(), lab, seen.listener(), {100ms, 200ms}, std::chrono::steady_clock::now, 400ms);
    ASSERT_TRUE(seen.wait_for(State::retrying, 7));
    // No busy loop: every attempt comes after the delay announced before it, and no delay is
    // shorter than the back-off allows (half of 100 ms, then 200 ms less a quarter). Each
    // gap is measured by itself, so a slow machine can only lengthen it.
    const std::vector<Seen::Report> timeline = seen.timeline();
    std::size_t retries = 0;
    for (std::size_t i = 0; i + 1 < timeline.size(); ++i) {
        const LinkStatus& status = timeline[i].status;
        if (status.state != State::retrying) continue;
        const std::size_t retry = retries++;
        EXPECT_EQ(status.last_end.kind, LinkEnd::Kind::unreachable) << "retry " << retry;
        EXPECT_GE(status.retry_in, retry == 0 ? 50ms : 150ms) << "retry " << retry;
        EXPECT_EQ(timeline[i + 1].status.state, State::connecting) << "retry " << retry;
        EXPECT_GE(timeline[i + 1].at - timeline[i].at, status.retry_in) << "retry " << retry;
    }
    EXPECT_GE(retries, 7u);
    EXPECT_EQ(seen.count(State::connected), 0u);

    broker.start();
    MqttClient client(broker.port());
    client.subscribe(results);
    ASSERT_TRUE(seen.wait_for(State::connected, 0));
    // The first report may have come before the subscription; the next follows 400 ms later.
    EXPECT_EQ(client.next(30s), report);
}

TEST_F(SupervisorTest, StopCancelsAPendingRetryAtOnce) {
    broker.kill();
    Supervised agent(broker.port(), lab, seen.listener(), {60s, 60s});
    ASSERT_TRUE(seen.wait_for(State::retrying, 0));
    const auto start = std::chrono::steady_clock::now();
    agent.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(seen.count(State::connecting), 1u);
}

TEST_F(SupervisorTest, NoThreadOrDescriptorIsLeftAfterAHundredReconnects) {
    auto threads_and_descriptors = [] { return std::pair{entries("/proc/self/task"), entries("/proc/self/fd")}; };
    {
        // One round first: the library and the log channels set themselves up once.
        Supervised warm_up(broker.port(), lab, seen.listener(), quick);
        ASSERT_TRUE(seen.wait_for(State::connected, 0));
    }
    const auto before = threads_and_descriptors();
    {
        Seen hundred;
        Supervised agent(broker.port(), lab, hundred.listener(), quick);
        for (std::size_t i = 0; i < 100; ++i) {
            ASSERT_TRUE(hundred.wait_for(State::connected, i)) << "reconnect " << i;
            broker.kill();
            ASSERT_TRUE(hundred.wait_for(State::retrying, i)) << "reconnect " << i;
            broker.start();
        }
    }
    // Stopped sessions' report threads end at once; give a loaded machine time all the same.
    // (The warm-up's own report thread may still have been counted in `before`.)
    auto settled = [&] {
        const auto now = threads_and_descriptors();
        return now.first <= before.first && now.second <= before.second;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(settled()) << threads_and_descriptors().first << " threads, " << threads_and_descriptors().second
                           << " descriptors; before: " << before.first << ", " << before.second;
}

TEST_F(SupervisorTest, ABrokerThatKeepsDroppingTheAgentSuggestsASecondAgentWithTheSameKey) {
    LogCapture log(agent_log::channels().agentmqtt);
    fake::FakeInstruments other_lab{{fake::supply()}};
    Seen other;
    // Two machines with one key: the broker lets the newer connection take over each time.
    Supervised first(broker.port(), lab, seen.listener(), {50ms, 200ms});
    ASSERT_TRUE(seen.wait_for(State::connected, 0));
    Supervised second(broker.port(), other_lab, other.listener(), {50ms, 200ms});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto suspected = [](Seen& s) {
        const auto all = s.all();
        return !all.empty() && all.back().duplicate_key_suspected;
    };
    while (!suspected(seen) && !suspected(other) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(suspected(seen) || suspected(other));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - note_drop - Error occurred. the MQTT broker 127.0.0.1:" +
                                                std::to_string(broker.port()) + " dropped the connection 3 times")));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("another client may be using the same agent key 'agent-key'")));
}

// The status file's last report is one that went out on a connection: a report whose collection
// outlasted its connection is dropped by the library and never shows as the last one.
TEST_F(SupervisorTest, AReportCollectedWhileTheConnectionWentAwayNeverCounts) {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool held = false;
    fake::Instrument meter = fake::supply();
    meter.before_reply = [&](const std::string& query) {
        std::unique_lock lock(mutex);
        if (!hold || query != "*IDN?") return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    };
    fake::Instrument counter;
    counter.resource_name = "USB0::0x1::0x3::CNT1::INSTR";
    counter.identity = "ACME,CT-1,CNT1,1.0\n";
    fake::FakeInstruments bench({meter});

    TempDir folder;
    const auto file = folder / "agent.status";
    auto instruments_reported = [&]() -> std::string {
        std::error_code missing;
        if (!std::filesystem::exists(file, missing)) return "";
        const json::Value status = json::parse(read_file(file));
        const json::Value* reported = status.find("lastReport");
        return reported && reported->is_number() ? json::write(*status.find("instruments")) : "";
    };
    auto becomes = [&](const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (instruments_reported() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return instruments_reported() == expected;
    };

    AgentMqtt::Options options;
    options.broker.port = broker.port();
    options.report_period = 200ms;
    options.resource_manager = bench.factory();
    auto supervisor = std::make_shared<SessionSupervisor>(SessionSettings{key, "127.0.0.1", key, results, options},
                                                          nullptr, seen.listener(), quick);
    supervisor->publish_status(std::make_shared<StatusFile>(file, StatusFile::Agent{"test", 1, key, "127.0.0.1"}));
    std::thread network([&] { supervisor->run(); });

    ASSERT_TRUE(becomes(R"(["SN000123"])"));
    // The next collection finds a second instrument, but stops at the first one's identity query
    // until the broker has gone.
    bench.set_instruments({meter, counter});
    {
        std::unique_lock lock(mutex);
        hold = true;
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
    }
    broker.kill();
    ASSERT_TRUE(seen.wait_for(State::retrying, 0));
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    // The next attempt waits for the ended session's report thread: its report is done with.
    ASSERT_TRUE(seen.wait_for(State::connecting, 1));
    EXPECT_EQ(instruments_reported(), R"(["SN000123"])");

    broker.start();
    EXPECT_TRUE(becomes(R"(["SN000123", "CNT1"])"));
    supervisor->stop();
    network.join();
}

TEST_F(SupervisorTest, TheKeyIsHeldUntilStop) {
    TempDir folder;
    AgentMqtt::Options options;
    options.broker.port = broker.port();
    options.resource_manager = lab.factory();
    auto supervisor = std::make_shared<SessionSupervisor>(SessionSettings{key, "127.0.0.1", key, results, options},
                                                          std::make_unique<KeyLock>(folder.path(), key));
    EXPECT_THROW(KeyLock(folder.path(), key), KeyInUse);
    supervisor->stop();
    EXPECT_NO_THROW(KeyLock(folder.path(), key));
}

}  // namespace
