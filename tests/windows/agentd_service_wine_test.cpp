// orvanta-agentd.exe as a Windows service under wine's service manager: registered, started
// without anyone's console, its settings, instrument list and log in its own folder under
// ProgramData; a report and a query result reach a Linux mosquitto; --status finds it; it starts
// again at boot by itself; a service stop ends it with exit status 0; removed. Bad settings stop
// it with the agent's status 2. The installer's component registers and starts it, keeps it over
// an upgrade, and its uninstaller removes it.
// scripts/test-windows runs it in a fresh wine prefix with the Windows build named in the
// environment.
#include "sim/bench.h"
#include "sim/served_instrument.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "windows/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
namespace fs = std::filesystem;

struct Ran {
    int status;
    std::string out;
};

class AgentdServiceWineTest : public testing::Test {
protected:
    // A prefix just made runs two service managers (wineboot's and the one its first start
    // made), each with a database of its own, and a client meets either: the server is started
    // again, persistent as before, so that one serves.
    static void SetUpTestSuite() { boot(); }

    // Everything of the prefix ends at once, as in a power cut, and it starts again: its service
    // manager starts the services that start at boot.
    static void boot() {
        const std::string wine = wine_setting("ORVANTA_WINE");
        const std::string wineserver = (fs::path(wine).parent_path() / "wineserver").string();
        run(wineserver + " -k");
        run(wineserver + " --persistent </dev/null >/dev/null 2>&1");
        run(wine + " cmd /c exit 0 </dev/null >/dev/null 2>&1");
    }

    AgentdServiceWineTest() {
        // Installed as the installer would: the program with the DLLs it loads beside it, since a
        // service has the system's environment, not this test's WINEPATH.
        fs::create_directories(program_folder);
        fs::copy_file(wine_setting("ORVANTA_WINE_AGENTD"), program_folder / "orvanta-agentd.exe",
                      fs::copy_options::overwrite_existing);
        const fs::path dlls = wine_setting("WINEPATH").substr(2);  // Z:/…
        for (const auto& item : fs::directory_iterator(dlls))
            if (item.path().extension() == ".dll")
                fs::copy_file(item.path(), program_folder / item.path().filename(), fs::copy_options::overwrite_existing);
        client.subscribe("resultTestTopic");
    }

    ~AgentdServiceWineTest() override {
        wine({"sc", "stop", "orvanta-agentd"});
        agentd("--remove-service");
        fs::remove_all(fs::path(wine_setting("WINEPREFIX")) / "drive_c/ProgramData/ORVANTA Agent");
    }

    // A Windows program of the prefix, to its end.
    static Ran wine(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), wine_setting("ORVANTA_WINE"));
        ChildProcess process(arguments);
        const std::optional<int> status = process.wait(60s);
        return {status.value_or(-1), process.out() + process.err()};
    }
    static Ran agentd(const std::string& option) {
        return wine({"C:\\Program Files\\ORVANTA Agent\\orvanta-agentd.exe", option});
    }

    // `sc query`'s lines for the service, once its state is `state` (or after 30 s).
    static std::string query_once(const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string shown = wine({"sc", "query", "orvanta-agentd"}).out;
        while (shown.find(state) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            shown = wine({"sc", "query", "orvanta-agentd"}).out;
        }
        return shown;
    }

    // The process of the service's agent, as --status names it.
    static std::string service_process() {
        const std::string shown = agentd("--status").out;
        const std::size_t at = shown.find("orvanta-agentd service, process ");
        return at == std::string::npos ? "(none)" : shown.substr(at, shown.find('\r', at) - at);
    }

    void settings(const std::string& config) {
        write_file(home / ".agent/config.json", config);
        write_file(home / ".agent/broker.json", R"({"port": )" + std::to_string(broker.port()) + "}");
        // LAN instruments are listed in the service's own folder, as its settings are.
        write_file(home / ".agent/resources", supply.resource_name() + "\n");
    }

    const fs::path program_folder = fs::path(wine_setting("WINEPREFIX")) / "drive_c/Program Files/ORVANTA Agent";
    const fs::path home = fs::path(wine_setting("WINEPREFIX")) / "drive_c/ProgramData/ORVANTA Agent/service";
    sim::ServedInstrument supply{sim::parse_bench(R"({"instruments": [{"name": "supply", "transport": "hislip",
        "identity": "ORVANTA,PSU-30,PSU0001,1.0", "commands": {"VOLT?": "+12.5"}}]})").instruments.at(0)};
    Broker broker;
    MqttClient client{broker.port()};
};

TEST_F(AgentdServiceWineTest, RunsAsAServiceWithItsOwnFolderAndStopsCleanly) {
    const Ran installed = agentd("--install-service");
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_THAT(installed.out, HasSubstr("the service orvanta-agentd is registered"));
    EXPECT_TRUE(fs::is_directory(home / ".agent"));
    // What the registration asked for, as the service manager keeps it.
    const std::string registered =
        wine({"reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\orvanta-agentd"}).out;
    EXPECT_THAT(registered, MatchesRegex(R"(.*Start\s+REG_DWORD\s+0x2.*)"));  // at boot
    EXPECT_THAT(registered, HasSubstr("NT AUTHORITY\\LocalService"));
    EXPECT_THAT(registered, HasSubstr("orvanta-agentd.exe\" --service"));
    EXPECT_THAT(registered, MatchesRegex(R"(.*PreshutdownTimeout\s+REG_DWORD\s+0x4e20.*)"));  // 20 s

    settings(R"({"host": "127.0.0.1", "key": "lab-9"})");
    const Ran started = wine({"sc", "start", "orvanta-agentd"});
    ASSERT_EQ(started.status, 0) << started.out;
    const std::string report = R"({"agentKey": "lab-9", "serialNumbers": ["PSU0001"], "tag": "report"})";
    ASSERT_EQ(client.next(60s), report) << query_once("RUNNING");
    EXPECT_THAT(query_once("RUNNING"), HasSubstr("RUNNING"));

    // --status, as an administrator runs it in a console, finds the service's agent.
    const Ran status = agentd("--status");
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_THAT(status.out, HasSubstr("'lab-9': connected since"));
    EXPECT_THAT(status.out, HasSubstr("program      orvanta-agentd service, process"));
    EXPECT_THAT(status.out, HasSubstr("log file     C:\\ProgramData\\ORVANTA Agent\\service"));

    client.publish("lab-9", R"({"commandType": "start", "transactionId": "tx"})");
    client.publish("lab-9", R"({"commandType": "query", "transactionId": "tx", "serialNumber": "PSU0001", )"
                            R"("command": "VOLT?", "params": "", "userId": "u-1", "channel": 1})");
    std::optional<std::string> result = client.next(30s);
    while (result && result->find(R"("tag": "report")") != std::string::npos) result = client.next(30s);
    EXPECT_THAT(result.value_or(""), MatchesRegex(R"(\{"userId": "u-1", "channel": 1, "data": "\+12\.5", "interval": [0-9]+, "tag": "query"\})"));

    // At boot it starts by itself, without anyone logging in.
    boot();
    EXPECT_EQ(client.next(60s), report) << "no report after a boot";

    // A service stop is a clean stop: exit status 0, and the status file withdrawn.
    ASSERT_EQ(wine({"sc", "stop", "orvanta-agentd"}).status, 0);
    const std::string stopped = query_once("STOPPED");
    EXPECT_THAT(stopped, HasSubstr("STOPPED"));
    EXPECT_THAT(stopped, MatchesRegex(R"(.*WIN32_EXIT_CODE\s+: 0 .*)"));
    EXPECT_EQ(agentd("--status").status, 3);
    const std::string log = read_file(home / "OrvantaAgent/logs/orvanta-agent.log");
    EXPECT_THAT(log, HasSubstr("Connected to the MQTT broker 127.0.0.1:" + std::to_string(broker.port())));

    const Ran removed = agentd("--remove-service");
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_THAT(wine({"sc", "query", "orvanta-agentd"}).out, Not(HasSubstr("STATE")));
    // Its settings and log stay, as a removed package's do until purged.
    EXPECT_TRUE(fs::exists(home / ".agent/config.json"));
}

// Bad settings wait for the administrator: the service reports itself stopped with the agent's
// exit status 2 (a crash, ending without that report, is what the service manager restarts).
TEST_F(AgentdServiceWineTest, BadSettingsStopItWithStatusTwoAndSayWhyInItsLog) {
    ASSERT_EQ(agentd("--install-service").status, 0);
    settings(R"({"host": "127.0.0.1", "key": ""})");
    wine({"sc", "start", "orvanta-agentd"});
    const std::string stopped = query_once("STOPPED");
    EXPECT_THAT(stopped, MatchesRegex(R"(.*WIN32_EXIT_CODE\s+: 1066 .*)"));  // a service-specific error
    EXPECT_THAT(stopped, MatchesRegex(R"(.*SERVICE_EXIT_CODE\s+: 2 .*)"));
    const std::string log = read_file(home / "OrvantaAgent/logs/orvanta-agent.log");
    EXPECT_THAT(log, HasSubstr("orvanta-agentd does not start: "));
    EXPECT_THAT(log, HasSubstr("\"key\" is missing or empty"));
    EXPECT_EQ(client.next(1s), std::nullopt);
}

// The installer's component, as a silent roll-out asks for it: registered and started, waiting
// for its settings; once given them it runs; the uninstaller stops and removes it before its
// program goes, and leaves its folder.
TEST_F(AgentdServiceWineTest, TheInstallerRegistersAndStartsItAndTheUninstallerRemovesIt) {
    const Ran setup = wine({wine_setting("ORVANTA_WINE_INSTALLER"), "/S", "/SERVICE"});
    ASSERT_EQ(setup.status, 0) << setup.out;
    // Started without settings: it made the default file and stopped, waiting for the administrator.
    EXPECT_THAT(query_once("STOPPED"), MatchesRegex(R"(.*SERVICE_EXIT_CODE\s+: 2 .*)"));
    EXPECT_EQ(read_file(home / ".agent/config.json"), R"({"host": "", "key": ""})");

    settings(R"({"host": "127.0.0.1", "key": "lab-9"})");
    ASSERT_EQ(wine({"sc", "start", "orvanta-agentd"}).status, 0);
    const std::string report = R"({"agentKey": "lab-9", "serialNumbers": ["PSU0001"], "tag": "report"})";
    ASSERT_EQ(client.next(60s), report);
    const std::string first = service_process();

    // Installed again over it, silently and without /SERVICE: stopped for the new files, still
    // registered, and started again.
    const Ran again = wine({wine_setting("ORVANTA_WINE_INSTALLER"), "/S"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_THAT(query_once("RUNNING"), HasSubstr("RUNNING"));
    EXPECT_NE(service_process(), first);
    EXPECT_THAT(read_file(home / "OrvantaAgent/logs/orvanta-agent.log"), HasSubstr("Stopped; the connection"));

    const Ran removal = wine({"C:\\Program Files\\ORVANTA Agent\\uninstall.exe", "/S"});
    ASSERT_EQ(removal.status, 0) << removal.out;
    // The uninstaller runs on as a copy of itself in the temporary folder.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (fs::exists(program_folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(fs::exists(program_folder));
    EXPECT_THAT(wine({"sc", "query", "orvanta-agentd"}).out, Not(HasSubstr("STATE")));
    EXPECT_TRUE(fs::exists(home / ".agent/config.json"));
    EXPECT_TRUE(fs::exists(home / "OrvantaAgent/logs/orvanta-agent.log"));
}

}  // namespace
