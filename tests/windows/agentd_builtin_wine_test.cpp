// orvanta-agentd.exe under wine without a VISA library: the built-in transports reach the Linux
// simulator's instruments, a VXI-11 one through a portmapper on port 111, a HiSLIP one, and a
// serial one on COM5, which wine maps to the simulator's pseudo-terminal; COM6 is a silent port.
// scripts/test-windows runs it with the wine prefix and the Windows build named in the environment.
#include "sim/bench.h"
#include "sim/portmapper_server.h"
#include "sim/served_instrument.h"
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "windows/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
namespace fs = std::filesystem;

sim::InstrumentModel model(const std::string& json) { return sim::parse_bench(R"({"instruments": [)" + json + "]}").instruments.at(0); }

// The instruments, served for the whole suite: wine learns its COM ports when its server starts.
struct Instruments {
    sim::InstrumentModel dmm_model = model(R"({"name": "dmm", "transport": "vxi11", "device": "inst0",
        "identity": "ORVANTA,DMM-100,DMM0001,1.0", "commands": {"MEAS:VOLT:DC?": "+1.250000E+00"}})");
    std::optional<sim::ServedInstrument> dmm;
    std::optional<sim::PortmapperServer> portmapper;
    sim::ServedInstrument scope{model(R"({"name": "scope", "transport": "hislip",
        "identity": "ORVANTA,SCOPE-4,SCP0001,1.0", "commands": {"MEAS:FREQ?": "+1.000000E+03"}})")};
    sim::ServedInstrument supply{model(R"({"name": "supply", "transport": "serial", "baud": 9600,
        "identity": "ORVANTA,PSU-30,PSU0001,1.0", "commands": {"VOLT?": {"from": "VOLT", "value": 0},
        "SLOW?": {"reply": "PSU-SLOW", "delay_ms": 3000}, "FAST?": "PSU-FAST"}})")};
    sim::ServedInstrument mute{model(R"({"name": "mute", "transport": "serial",
        "identity": "ORVANTA,PSU-30,PSU0009,1.0", "fault": "no_reply"})")};

    Instruments() {
        dmm_model.port = static_cast<std::uint16_t>(free_loopback_port());
        switch_dmm_on();
        // The standard port: the agent asks there for names without a port.
        portmapper.emplace(dmm_model.port, 111);
    }
    void switch_dmm_on() { dmm.emplace(dmm_model); }
    void switch_dmm_off() { dmm.reset(); }
};

// The path of a pseudo-terminal from a resource name ASRL/dev/pts/N::INSTR.
std::string device_of(const sim::ServedInstrument& serial) {
    const std::string& name = serial.resource_name();
    return name.substr(4, name.size() - 4 - std::string("::INSTR").size());
}

class AgentdBuiltinWineTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        instruments = new Instruments;
        // Wine lists in SERIALCOMM, and maps, the ports of this key when its server starts.
        const std::string wine = wine_setting("ORVANTA_WINE");
        const std::string wineserver = (fs::path(wine).parent_path() / "wineserver").string();
        for (const auto& [port, served] : {std::pair{"COM5", &instruments->supply}, std::pair{"COM6", &instruments->mute}})
            run(wine + " reg add 'HKLM\\Software\\Wine\\Ports' /v " + port + " /d " + device_of(*served) +
                " /f >/dev/null 2>&1");
        run(wineserver + " -k");
        // Persistent again, its services started: they must not hold a test program's output open.
        run(wineserver + " --persistent </dev/null >/dev/null 2>&1");
        TempDir dir;
        run(wine + " reg query 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' >" + (dir / "ports").string() + " 2>&1");
        const std::string ports = read_file(dir / "ports");
        ASSERT_THAT(ports, HasSubstr("COM5"));
        ASSERT_THAT(ports, HasSubstr("COM6"));
    }
    static void TearDownTestSuite() {
        delete instruments;
        instruments = nullptr;
    }

    AgentdBuiltinWineTest()
        : profile(fs::path(wine_setting("WINEPREFIX")) / "drive_c/users" / wine_setting("USER")) {
        fs::remove_all(profile / ".agent");
        fs::remove_all(profile / "AppData/Roaming/OrvantaAgent/logs");
        fs::create_directories(profile / ".agent");
        write_file(profile / ".agent/config.json", R"({"host": "127.0.0.1", "key": "lab-8"})");
        write_file(profile / ".agent/broker.json", R"({"port": )" + std::to_string(broker.port()) + "}");
        // LAN instruments cannot be discovered: they are listed beside the settings.
        write_file(profile / ".agent/resources",
                   "TCPIP0::127.0.0.1::inst0::INSTR\n" + instruments->scope.resource_name() + "\n");
        client.subscribe("resultTestTopic");
    }

    // No VISA library anywhere on its search path.
    std::unique_ptr<ChildProcess> agentd() {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{wine_setting("ORVANTA_WINE"), wine_setting("ORVANTA_WINE_AGENTD")},
            std::vector<std::pair<std::string, std::string>>{{"WINEPATH", wine_setting("WINEPATH")}});
    }

    // The next message that is not a report.
    std::string next_result(std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<std::string> message = client.next(1s);
            if (message && message->find(R"("tag": "report")") == std::string::npos) return *message;
        }
        return "(no result within " + std::to_string(timeout.count()) + " s)";
    }

    void command(const std::string& body) { client.publish("lab-8", R"({"transactionId": "tx", )" + body + "}"); }
    void query(const std::string& serial_number, const std::string& text, const std::string& user) {
        command(R"("commandType": "query", "serialNumber": ")" + serial_number + R"(", "command": ")" + text +
                R"(", "params": "", "userId": ")" + user + R"(", "channel": 1)");
    }
    static std::string result(const std::string& user, const std::string& data) {
        return R"(\{"userId": ")" + user + R"(", "channel": 1, "data": )" + data + R"(, "interval": [0-9]+, "tag": "query"\})";
    }

    static Instruments* instruments;
    fs::path profile;
    Broker broker;
    MqttClient client{broker.port()};
};

Instruments* AgentdBuiltinWineTest::instruments = nullptr;

const std::string report = R"({"agentKey": "lab-8", "serialNumbers": ["PSU0001", "DMM0001", "SCP0001"], "tag": "report"})";

TEST_F(AgentdBuiltinWineTest, ServesLanAndSerialInstrumentsPassingASilentPortAndNoLateReply) {
    auto process = agentd();
    // Each serial port listed, the silent one too, then the listed LAN instruments.
    ASSERT_EQ(client.next(90s), report) << process->err();

    command(R"("commandType": "start")");
    command(R"("commandType": "write", "serialNumber": "PSU0001", "command": "VOLT", "params": "12.5")");
    query("PSU0001", "VOLT?", "serial");
    query("DMM0001", "MEAS:VOLT:DC?", "vxi11");
    query("SCP0001", "MEAS:FREQ?", "hislip");
    EXPECT_THAT(next_result(), MatchesRegex(result("serial", R"("\+1\.250000E\+01")")));
    EXPECT_THAT(next_result(), MatchesRegex(result("vxi11", R"("\+1\.250000E\+00")")));
    EXPECT_THAT(next_result(), MatchesRegex(result("hislip", R"("\+1\.000000E\+03")")));

    // Answered after the 2 s timeout, the slow reply answers neither its own query nor the next.
    query("PSU0001", "SLOW?", "slow");
    query("PSU0001", "FAST?", "fast");
    EXPECT_THAT(next_result(), MatchesRegex(result("slow", "null")));
    EXPECT_THAT(next_result(), MatchesRegex(result("fast", R"((null|"PSU-FAST"))")));
    // Once the late reply is in, the line is back in step.
    std::string fast;
    for (int attempt = 0; attempt < 10 && fast.find("PSU-FAST") == std::string::npos; ++attempt) {
        query("PSU0001", "FAST?", "fast");
        fast = next_result();
        EXPECT_THAT(fast, MatchesRegex(result("fast", R"((null|"PSU-FAST"))")));
    }
    EXPECT_THAT(fast, HasSubstr("PSU-FAST"));
    command(R"("commandType": "end")");

    process->signal(SIGINT);
    EXPECT_EQ(process->wait(30s), 0) << process->err();
    const std::string log = read_file(profile / "AppData/Roaming/OrvantaAgent/logs/orvanta-agent.log");
    const std::string fallback = "INFO - note_builtin_fallback - No VISA library found (tried visa64.dll, "
                                 "visa32.dll). The built-in transports serve serial and LAN instruments.";
    EXPECT_THAT(log, HasSubstr(fallback));
    EXPECT_EQ(log.find(fallback), log.rfind(fallback)) << "said once";
    EXPECT_THAT(log, HasSubstr("Open resource succeed: ASRL5::INSTR."));
    EXPECT_THAT(log, testing::Not(HasSubstr("Open resource succeed: ASRL6::INSTR.")));
}

TEST_F(AgentdBuiltinWineTest, AnInstrumentKilledAndStartedAgainInATransactionIsServedAgain) {
    auto process = agentd();
    ASSERT_EQ(client.next(90s), report) << process->err();  // subscribed by now
    command(R"("commandType": "start")");
    query("DMM0001", "MEAS:VOLT:DC?", "before");
    EXPECT_THAT(next_result(), MatchesRegex(result("before", R"("\+1\.250000E\+00")")));

    instruments->switch_dmm_off();
    query("DMM0001", "MEAS:VOLT:DC?", "off");
    EXPECT_THAT(next_result(), MatchesRegex(result("off", "null")));

    instruments->switch_dmm_on();
    // Tried again in the background while commands ask for it.
    std::string back;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (back.find("+1.25") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        query("DMM0001", "MEAS:VOLT:DC?", "again");
        back = next_result();
        EXPECT_THAT(back, MatchesRegex(result("again", R"((null|"\+1\.250000E\+00"))")));
    }
    EXPECT_THAT(back, MatchesRegex(result("again", R"("\+1\.250000E\+00")")));
    command(R"("commandType": "end")");

    process->signal(SIGINT);
    EXPECT_EQ(process->wait(30s), 0) << process->err();
}

}  // namespace
