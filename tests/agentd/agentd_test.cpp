// The headless entry as a service manager meets it: a process, its settings file, its exit status.
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "visa/fakevisa/fake_bench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class AgentdTest : public testing::Test {
protected:
    void settings(const std::string& text) {
        std::filesystem::create_directories(home / ".agent");
        write_file(home / ".agent" / "config.json", text);
    }

    // orvanta-agentd with HOME in a fresh folder, port 1883 moved to `broker_port`.
    std::unique_ptr<ChildProcess> agentd(std::vector<std::string> args = {}, int broker_port = 0) {
        args.insert(args.begin(), ORVANTA_AGENTD);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        return std::make_unique<ChildProcess>(
            args, std::vector<std::pair<std::string, std::string>>{
                      {"HOME", home.path().string()},
                      {"APPDATA", (home / "appdata").string()},
                      {"LD_PRELOAD", port_redirect_library()},
                      {"ORVANTA_TEST_BROKER_PORT", std::to_string(broker_port ? broker_port : free_loopback_port())},
                      // The preloaded redirect comes before a sanitizer runtime; that is intended.
                      {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
    }

    TempDir home;
    FakeVisaBench bench{R"({"instruments": [{"resource": "USB0::0x1::0x2::SN000123::INSTR",
                            "idn": "ACME,PS-1,SN000123,1.0\n", "replies": {"MEAS:VOLT?": "+1.25E+01\n"}}]})"};
};

TEST_F(AgentdTest, RefusesToStartWithoutUsableSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no settings file at all
        const char* complaint;
    };
    const Case cases[] = {
        {"no file (an empty one is made)", std::nullopt, "\"host\" is missing or empty"},
        {"not JSON", std::string("{host"), "config.json"},
        {"not an object", std::string("[]"), "does not hold a JSON object"},
        {"key missing", std::string(R"({"host": "127.0.0.1"})"), "\"key\" is missing or empty"},
        {"host empty", std::string(R"({"host": "", "key": "k"})"), "\"host\" is missing or empty"},
        {"key not text", std::string(R"({"host": "h", "key": 7})"), "\"key\" is missing or empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home / ".agent");
        if (c.file) settings(*c.file);
        auto process = agentd();
        EXPECT_EQ(process->wait(20s), 2);
        EXPECT_THAT(process->err(), HasSubstr(c.complaint));
    }
    EXPECT_EQ(read_file(home / ".agent" / "config.json"), R"({"host": "h", "key": 7})");
}

TEST_F(AgentdTest, HelpIsItsOnlyOption) {
    auto help = agentd({"--help"});
    EXPECT_EQ(help->wait(20s), 0);
    EXPECT_THAT(help->out(), HasSubstr("Usage: orvanta-agentd"));
    auto other = agentd({"--port=1"});
    EXPECT_EQ(other->wait(20s), 2);
    EXPECT_THAT(other->err(), HasSubstr("Usage: orvanta-agentd"));
}

TEST_F(AgentdTest, ReportsUntilTerminatedThenExitsZero) {
    Broker broker;
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    settings(R"({"host": "127.0.0.1", "key": "lab-7"})");
    auto process = agentd({}, broker.port());
    EXPECT_EQ(client.next(20s), R"({"agentKey": "lab-7", "serialNumbers": ["SN000123"], "tag": "report"})");
    client.publish("lab-7", R"({"commandType": "start", "transactionId": 1})");
    client.publish("lab-7", R"({"commandType": "query", "transactionId": 1, "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": 1})");
    EXPECT_THAT(client.next(20s), testing::Optional(HasSubstr(R"("data": "+1.25E+01")")));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
    EXPECT_EQ(process->out(), "rc: 0\n");
}

TEST_F(AgentdTest, ExitsOneWhenTheBrokerIsUnreachableOrGoesAway) {
    settings(R"({"host": "127.0.0.1", "key": "lab-7"})");
    auto unreachable = agentd();
    EXPECT_EQ(unreachable->wait(20s), 1);
    EXPECT_THAT(unreachable->err(), HasSubstr("cannot connect to the MQTT broker 127.0.0.1:1883"));

    Broker broker;
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    auto lost = agentd({}, broker.port());
    ASSERT_TRUE(client.next(20s));
    broker.kill();
    EXPECT_EQ(lost->wait(20s), 1);
    EXPECT_THAT(lost->err(), HasSubstr("the session with the MQTT broker 127.0.0.1 ended"));
}

}  // namespace
