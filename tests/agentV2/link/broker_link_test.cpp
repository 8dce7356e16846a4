// The agent over a broker listener that requires TLS and a password: certificates made here with
// openssl, a real mosquitto, a real client on a second, plain listener of the same broker.
#include "agentV2/agentmqtt.h"
#include "support/broker.h"
#include "support/fake_instruments.h"
#include "support/mqtt_client.h"
#include "support/tls_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string results = "resultTestTopic";

class BrokerLinkTest : public testing::Test {
protected:
    BrokerLinkTest()
        : secured_port(free_loopback_port()),
          broker(credentials.listener(secured_port), "per_listener_settings true\n") {}

    // A session over the secured listener; returns why its link ended (after a stop: no reason).
    std::string run_agent(config::BrokerSettings link, const std::function<void()>& while_running = {}) {
        AgentMqtt::Options options;
        options.broker = std::move(link);
        options.resource_manager = lab.factory();
        auto agent = std::make_shared<AgentMqtt>(key, "127.0.0.1", key, results, options);
        std::string reason;
        std::thread network([&] {
            agent->run();
            reason = agent->end_cause().reason;
        });
        // A session that fails ends by itself; one that works is stopped after its part.
        if (while_running) {
            while_running();
            agent->stop();
        }
        network.join();
        agent->stop();  // a refused session has a report thread too
        return reason;
    }

    config::BrokerSettings secured(std::string password, std::string ca = "ca.crt") {
        config::BrokerSettings link;
        link.port = secured_port;
        link.tls = config::Tls{credentials / ca, std::nullopt, std::nullopt, true};
        link.login = config::Login{"agent", std::move(password)};
        return link;
    }

    const std::string key = "secured-agent";
    TlsCredentials credentials;
    int secured_port;
    Broker broker;
    fake::FakeInstruments lab{{fake::Instrument{.resource_name = "USB0::0x1::0x2::SN1::INSTR",
                                                .identity = "ACME,PS-1,SN1,1.0\n",
                                                .replies = {{"MEAS?", "1.5\n"}}}}};
};

TEST_F(BrokerLinkTest, ConnectsReportsAndAnswersOverTlsWithAPassword) {
    MqttClient client(broker.port());  // the plain listener
    client.subscribe(results);
    run_agent(secured("s3cret pass"), [&] {
        EXPECT_EQ(client.next(60s), R"({"agentKey": "secured-agent", "serialNumbers": ["SN1"], "tag": "report"})");
        client.publish(key, R"({"commandType": "start", "transactionId": 1})");
        client.publish(key, R"({"commandType": "query", "transactionId": 1, "serialNumber": "SN1", "command": "MEAS?", "params": null, "userId": "u", "channel": 1})");
        EXPECT_THAT(client.next(60s), testing::Optional(HasSubstr(R"("data": "1.5")")));
    });
}

// The cause is what the supervisor's reconnect warning shows, on one line.
TEST_F(BrokerLinkTest, AWrongPasswordOrAnUnknownCaDoesNotConnectAndSaysWhy) {
    EXPECT_EQ(run_agent(secured("wrong")), "the MQTT broker 127.0.0.1:" + std::to_string(secured_port) +
                                               " refused the connection (return code 5: not authorised)");
    const std::string unknown_ca = run_agent(secured("s3cret pass", "other-ca.crt"));
    EXPECT_THAT(unknown_ca, HasSubstr("MQTT broker 127.0.0.1:" + std::to_string(secured_port)));
    EXPECT_THAT(unknown_ca, HasSubstr("certificate verify failed"));
    EXPECT_THAT(unknown_ca, testing::Not(HasSubstr("host name")));
    EXPECT_THAT(unknown_ca, testing::Not(HasSubstr("s3cret")));
}

// A certificate for another host is refused, and named as such rather than as an unknown CA;
// switching the check off is the user's explicit choice.
TEST_F(BrokerLinkTest, TheHostNameIsVerifiedUnlessSwitchedOff) {
    config::BrokerSettings by_name = secured("s3cret pass");
    AgentMqtt::Options options;
    options.broker = by_name;
    options.resource_manager = lab.factory();
    // "localhost" is not in the certificate, which names only 127.0.0.1.
    auto agent = std::make_shared<AgentMqtt>(key, "localhost", key, results, options);
    EXPECT_NE(agent->run(), 0);
    EXPECT_THAT(agent->end_cause().reason,
                testing::AllOf(HasSubstr("MQTT broker localhost:"), HasSubstr("TLS"),
                               HasSubstr("(host name mismatch: the broker's certificate does not name the host "
                                         "'localhost')")));
    agent->stop();

    MqttClient client(broker.port());
    client.subscribe(results);
    options.broker.tls->verify_hostname = false;
    auto unchecked = std::make_shared<AgentMqtt>(key, "localhost", key, results, options);
    std::thread network([&] { unchecked->run(); });
    EXPECT_TRUE(client.next(60s));
    unchecked->stop();
    network.join();
}

}  // namespace
