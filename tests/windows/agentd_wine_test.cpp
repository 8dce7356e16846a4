// orvanta-agentd.exe under wine, as a Windows lab PC runs it: the test VISA library installed as
// visa64.dll, a Linux mosquitto on loopback that asks for TLS and a password, and the settings in
// the profile of a user whose name is outside every ANSI code page. scripts/test-windows runs it
// with the wine prefix and the Windows build named in the environment.
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "support/tls_credentials.h"
#include "windows/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
namespace fs = std::filesystem;

class AgentdWineTest : public testing::Test {
protected:
    AgentdWineTest()
        : profile(fs::path(wine_setting("WINEPREFIX")) / "drive_c/users" / wine_setting("USER")),
          secured_port(free_loopback_port()),
          broker(credentials.listener(secured_port), "per_listener_settings true\n") {
        fs::remove_all(profile / ".agent");
        fs::create_directories(profile / ".agent");
        write_file(profile / ".agent/config.json", R"({"host": "127.0.0.1", "key": "lab-7"})");
        fs::copy_file(credentials / "ca.crt", profile / ".agent/ca.crt");
        write_file(profile / ".agent/broker.json",
                   R"({"port": )" + std::to_string(secured_port) +
                       R"(, "tls": {"caFile": "ca.crt"}, "username": "agent", "password": "s3cret pass"})");
        write_file(bench / "bench.json", R"({"instruments": [{"resource": "USB0::0x1::0x2::SN000123::INSTR",
            "idn": "ACME,PS-1,SN000123,1.0\n", "replies": {"MEAS:VOLT?": "+1.25E+01\n"}}]})");
    }

    // The agent, with the test VISA library as the system's VISA library when `with_visa`.
    std::unique_ptr<ChildProcess> agentd(bool with_visa = true) {
        fs::create_directories(visa_folder.path());
        if (with_visa) fs::copy_file(wine_setting("ORVANTA_WINE_VISA"), visa_folder / "visa64.dll", fs::copy_options::overwrite_existing);
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{wine_setting("ORVANTA_WINE"), wine_setting("ORVANTA_WINE_AGENTD")},
            std::vector<std::pair<std::string, std::string>>{
                {"WINEPATH", windows_path(visa_folder.path()) + ";" + wine_setting("WINEPATH")},
                {"FAKEVISA_CONFIG", windows_path(bench / "bench.json")},
                {"FAKEVISA_LOG", windows_path(bench / "calls.log")}});
    }

    // The recorded instrument writes.
    std::string writes() {
        std::string lines;
        const std::string log = fs::exists(bench / "calls.log") ? read_file(bench / "calls.log") : "";
        std::size_t at = 0;
        while ((at = log.find("viWrite", at)) != std::string::npos) {
            const std::size_t end = log.find('\n', at);
            lines += log.substr(at, end - at) + "\n";
            at = end;
        }
        return lines;
    }

    fs::path profile;
    TlsCredentials credentials;
    int secured_port;
    Broker broker;
    TempDir bench;
    TempDir visa_folder;
};

const std::string report = R"({"agentKey": "lab-7", "serialNumbers": ["SN000123"], "tag": "report"})";

TEST_F(AgentdWineTest, RunsATransactionOverTlsReconnectsAndStopsOnCtrlC) {
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    auto process = agentd();
    ASSERT_EQ(client.next(60s), report) << process->err();

    client.publish("lab-7", R"({"commandType": "start", "transactionId": "tx-1"})");
    client.publish("lab-7", R"({"commandType": "write", "transactionId": "tx-1", "serialNumber": "SN000123", "command": "VOLT", "params": "12.5"})");
    client.publish("lab-7", R"({"commandType": "query", "transactionId": "tx-1", "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": "u-42", "channel": 1})");
    client.publish("lab-7", R"({"commandType": "end", "transactionId": "tx-1"})");
    // The interval counts whole seconds since the start, which a slow machine may cross.
    EXPECT_THAT(client.next(30s).value_or(""),
                MatchesRegex(R"(\{"userId": "u-42", "channel": 1, "data": "\+1\.25E\+01", "interval": [01], "tag": "query"\})"));
    EXPECT_THAT(writes(), HasSubstr("VOLT 12.5"));

    broker.kill();
    broker.start();
    MqttClient again(broker.port());
    again.subscribe("resultTestTopic");
    EXPECT_EQ(again.next(60s), report) << "no report after the broker came back";

    process->signal(SIGINT);  // wine hands it to the console's Ctrl-C handler
    EXPECT_EQ(process->wait(30s), 0) << process->err();
    const std::string log = read_file(profile / "AppData/Roaming/OrvantaAgent/logs/orvanta-agent.log");
    EXPECT_THAT(log, HasSubstr("\r\n"));
}

TEST_F(AgentdWineTest, ASecondAgentForTheKeyIsRefusedNamingTheFirst) {
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    auto first = agentd();
    ASSERT_EQ(client.next(60s), report) << first->err();
    auto second = agentd();
    EXPECT_EQ(second->wait(60s), 2);
    EXPECT_THAT(second->err(), MatchesRegex(".*the agent key 'lab-7' is already served by another agent of this "
                                            "user on this machine \\(process [0-9]+\\).*"));
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(30s), 0);
}

// The reason comes from Windows' socket error numbers, which the C library has no words for.
TEST_F(AgentdWineTest, ABrokerThatCannotBeReachedIsNamedWithTheSystemsReason) {
    const int closed_port = free_loopback_port();
    write_file(profile / ".agent/broker.json", R"({"port": )" + std::to_string(closed_port) + "}");
    auto process = agentd();
    const std::string attempt = "cannot connect to the MQTT broker 127.0.0.1:" + std::to_string(closed_port) + ": ";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (process->err().find(attempt) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    process->signal(SIGINT);
    EXPECT_EQ(process->wait(30s), 0);
    EXPECT_THAT(process->err(), HasSubstr(attempt));
    EXPECT_THAT(process->err(), testing::Not(HasSubstr("Unknown error")));
}

}  // namespace
