// What the agent believes about its broker link: it sends nothing before the broker has answered
// its connect request, announces itself only once its subscription is confirmed, and notices a
// broker that keeps the connection but no longer delivers to it. Real mosquitto, real clients, a
// scripted peer where a broker's timing must be forced, and a proxy that goes deaf.
#include "agentV2/session_fixture.h"
#include "agentV2/supervisor/session_supervisor.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_client.h"
#include "support/mqtt_proxy.h"
#include "support/scripted_broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace session_test;

constexpr unsigned char publish = 0x30;

const std::string start = R"({"commandType": "start", "transactionId": "t"})";
std::string query(const std::string& user) {
    return R"({"commandType": "query", "transactionId": "t", "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": ")" +
           user + R"(", "channel": 1})";
}

class LinkTrustTest : public testing::Test {
protected:
    AgentMqtt::Options options(int port, std::chrono::milliseconds probe_interval = 30s) {
        AgentMqtt::Options options = options_for(port, lab);
        options.probe_interval = probe_interval;
        return options;
    }

    fake::FakeInstruments lab{{fake::supply()}};
};

// Under load a refused login once read as "Broken pipe": the subscription went out before the
// refusal was read, into a connection the broker had closed.
TEST_F(LinkTrustTest, NothingGoesOutBeforeTheBrokerHasAnsweredTheConnectRequest) {
    ScriptedBroker refusing({.connack_code = 5, .hold_connack = 500ms});
    auto agent = make_agent(options(refusing.port));
    testing::internal::CaptureStdout();
    EXPECT_NE(agent->run(), 0);
    testing::internal::GetCapturedStdout();
    agent->stop();
    refusing.finish();
    EXPECT_TRUE(refusing.before_connack.empty()) << refusing.before_connack.size() << " packets";
    EXPECT_EQ(agent->end_cause().reason, "the MQTT broker 127.0.0.1:" + std::to_string(refusing.port) +
                                             " refused the connection (return code 5: not authorised)");
}

// A test service answers a report with a command: the report must not come before the agent can
// receive it, nor "connected" before the broker has said so.
TEST_F(LinkTrustTest, TheAgentAnnouncesItselfOnlyOnceItsSubscriptionIsConfirmed) {
    struct Case {
        unsigned char granted;
        bool announced;
    };
    for (const Case c : {Case{0x00, true}, Case{0x80, false}}) {
        SCOPED_TRACE(static_cast<int>(c.granted));
        ScriptedBroker peer({.suback_code = c.granted, .hold_suback = 500ms});
        auto agent = make_agent(options(peer.port));
        std::atomic<int> announced{0};
        agent->set_connected_listener([&] { ++announced; });
        testing::internal::CaptureStdout();
        std::thread network([&] { agent->run(); });
        if (c.announced) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            // The first report follows "connected" from another thread; a busy machine may delay it.
            while ((announced == 0 || !peer.published_after_suback) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            agent->stop();
        }
        network.join();
        agent->stop();
        testing::internal::GetCapturedStdout();
        peer.finish();
        EXPECT_THAT(peer.before_suback, Not(Contains(publish)));
        EXPECT_EQ(announced, c.announced ? 1 : 0);
        if (c.announced) {
            EXPECT_THAT(peer.after_suback, Contains(publish));  // the first report
        } else {
            EXPECT_EQ(agent->end_cause().kind, LinkEnd::Kind::subscription_refused);
        }
    }
}

// A broker that takes the connection but never confirms the subscription would leave the agent
// waiting for ever, unannounced: it counts as deaf once an interval has passed.
TEST_F(LinkTrustTest, ASubscriptionNeverConfirmedEndsTheConnection) {
    ScriptedBroker silent({.hold_suback = 5s});
    auto agent = make_agent(options(silent.port, 500ms));
    testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NE(agent->run(), 0);
    const auto took = std::chrono::steady_clock::now() - began;
    testing::internal::GetCapturedStdout();
    agent->stop();
    EXPECT_LT(took, 5s);
    EXPECT_EQ(agent->end_cause().kind, LinkEnd::Kind::deaf);
    EXPECT_EQ(agent->end_cause().reason, "the broker no longer delivers messages to the agent: the MQTT broker 127.0.0.1:" +
                                             std::to_string(silent.port) +
                                             " did not confirm the agent's subscriptions within 0.5 s");
    EXPECT_FALSE(agent->confirmed());
}

// The link changes a supervisor reported.
class Seen {
public:
    SessionSupervisor::Listener listener() {
        return [this](const LinkStatus& status) {
            const std::lock_guard lock(mutex);
            statuses.push_back(status);
            changed.notify_all();
        };
    }
    // Waits until `count` connections have been reported.
    bool connected(std::size_t count, std::chrono::seconds deadline = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] {
            return static_cast<std::size_t>(std::count_if(statuses.begin(), statuses.end(), [](const LinkStatus& s) {
                       return s.state == LinkStatus::State::connected;
                   })) >= count;
        });
    }
    std::vector<LinkEnd> ends() {
        const std::lock_guard lock(mutex);
        std::vector<LinkEnd> all;
        for (const LinkStatus& s : statuses)
            if (s.state == LinkStatus::State::retrying) all.push_back(s.last_end);
        return all;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LinkStatus> statuses;
};

// A broker that lost the agent's subscription inside: the connection stands, pings are answered,
// nothing is delivered. The first connection is deaf from the start; the second goes deaf later.
TEST_F(LinkTrustTest, ADeafLinkIsNoticedAndHealed) {
    LogCapture log(agent_log::channels().agentmqtt);
    Broker broker;
    MqttProxy proxy(broker.port());
    proxy.silence_next_connections(1);
    Seen seen;
    auto supervisor = std::make_shared<SessionSupervisor>(
        SessionSettings{key, "127.0.0.1", key, results, options(proxy.port(), 1s)}, nullptr, seen.listener(),
        BackoffOptions{50ms, 200ms});
    std::thread network([&] { supervisor->run(); });
    MqttClient client(broker.port());
    client.subscribe(results);
    auto answered = [&](const std::string& user) {
        // Commands sent to a deaf link are lost; ask until the answer comes.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            client.publish(key, start);
            client.publish(key, query(user));
            while (auto payload = client.next(1s)) {
                if (payload->find("\"userId\": \"" + user + "\"") != std::string::npos) return true;
            }
        }
        return false;
    };

    EXPECT_TRUE(answered("after the first"));
    EXPECT_GE(proxy.connections(), 2);
    proxy.silence_open_connections();
    ASSERT_TRUE(seen.connected(3));
    EXPECT_TRUE(answered("after the second"));
    supervisor->stop();
    network.join();

    const std::vector<LinkEnd> ends = seen.ends();
    ASSERT_GE(ends.size(), 2u);
    for (const LinkEnd& end : std::vector(ends.begin(), ends.begin() + 2)) {
        EXPECT_EQ(end.kind, LinkEnd::Kind::deaf);
        EXPECT_THAT(end.reason, HasSubstr("the broker no longer delivers messages to the agent"));
    }
    EXPECT_THAT(ends[0].reason, HasSubstr("none came back on this connection"));
    EXPECT_THAT(ends[1].reason, Not(HasSubstr("none came back")));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING - after_end - Broker connection ended: the broker no longer "
                                                "delivers messages to the agent")));
}

// The probe is no command and is not logged as one; a stranger's message on the probe topic is
// dropped; a command that keeps the network thread busy for several intervals is no deafness.
TEST_F(LinkTrustTest, TheProbeStaysOutOfTheCommandPath) {
    LogCapture log(agent_log::channels().agentmqtt);
    Broker broker;
    fake::Instrument slow = fake::supply();
    slow.reply_delay = 2s;
    lab.set_instruments({slow});
    Seen seen;
    auto supervisor = std::make_shared<SessionSupervisor>(
        SessionSettings{key, "127.0.0.1", key, results, options(broker.port(), 1s)}, nullptr, seen.listener());
    std::thread network([&] { supervisor->run(); });
    ASSERT_TRUE(seen.connected(1));
    MqttClient client(broker.port());
    client.subscribe(results);
    client.publish("orvanta-link-probe/" + key, R"({"commandType": "write", "transactionId": "t", "serialNumber": "SN000123", "command": "STRAY", "params": ""})");
    client.publish(key, start);
    client.publish(key, query("slow"));
    std::optional<std::string> result;
    while ((result = client.next(30s)) && result->find("\"slow\"") == std::string::npos) {
    }
    EXPECT_TRUE(result);
    // A few more probes, well within any machine's round trip.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) client.next(100ms);
    supervisor->stop();
    network.join();

    EXPECT_TRUE(seen.ends().empty()) << seen.ends().front().reason;
    EXPECT_EQ(lab.count(fake::Call::Kind::write, "STRAY"), 0u);
    for (const std::string& line : log.lines()) {
        EXPECT_THAT(line, Not(HasSubstr("orvanta-link-probe")));
        EXPECT_THAT(line, Not(HasSubstr("STRAY")));
        EXPECT_THAT(line, Not(HasSubstr("Error occurred")));
    }
}

}  // namespace
