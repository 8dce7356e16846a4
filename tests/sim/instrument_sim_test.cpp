// orvanta-instrument-sim as a process: its command line, what it prints and writes, how it
// stops; and the agent (orvanta-agentd, built-in backend, real broker) driving its instruments.
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// MatchesRegex has to match the whole line, so the parentheses and the final dot are escaped to
// stand for themselves. Only the process number may vary.
const char* const resources_header =
    R"(# Served by orvanta-instrument-sim \(process [0-9]+\); removed when it stops\.)";

// A newline at the end adds no empty last element: "a\nb\n" gives two lines, and an empty text
// gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class InstrumentSimTest : public testing::Test {
protected:
    // Puts the program's path in front of the arguments and starts it without waiting, so a caller
    // has to wait for its exit or for its output.
    std::unique_ptr<ChildProcess> simulator(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORVANTA_INSTRUMENT_SIM};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv);
    }

    // Runs the bench; returns once the simulator has printed its last line, the resources file.
    std::unique_ptr<ChildProcess> serve(const std::string& bench) {
        // The file has to be there before the process starts. It also stays in the directory,
        // where tests start a second simulator on the same bench.
        write_file(dir / "bench.json", bench);
        auto process = simulator({"--bench", (dir / "bench.json").string(), "--resources", resources.string()});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The path of the resources file is printed after the names, so seeing it with its newline
        // means that the output is complete and the list can be read.
        while (!process->out().ends_with(resources.string() + "\n")) {
            // A wait of 0 ms only polls. A simulator that has already ended will never print the
            // line, so the loop gives up at once instead of using up the 20 s.
            if (process->wait(0ms) || std::chrono::steady_clock::now() > deadline) {
                // A fatal assertion cannot be used in a function that returns a value. The failure
                // is recorded and the process still goes back to the caller.
                ADD_FAILURE() << "the simulator did not come up: " << process->err();
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return process;
    }

    TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialized in the order of
    // their declaration.
    const std::filesystem::path resources = dir / "resources";
};

// Help goes to standard output with exit status 0. A wrong command line or an unusable bench gives
// status 2, with the complaint on standard error and nothing on standard output.
TEST_F(InstrumentSimTest, CommandLine) {
    auto help = simulator({"--help"});
    EXPECT_EQ(help->wait(20s), 0);
    EXPECT_THAT(help->out(), HasSubstr("Usage: orvanta-instrument-sim [--bench FILE] [--resources FILE]"));

    write_file(dir / "bad.json", R"({"instruments": [{"name": "dmm", "transport": "usb", "identity": "A,B,C"}]})");
    // This bench is valid by itself. It is refused below only in combination with --portmapper,
    // because it has no vxi11 instrument.
    write_file(dir / "serial.json", R"({"instruments": [{"name": "psu", "transport": "serial", "identity": "A,B,C"}]})");
    struct Case {
        std::vector<std::string> args;
        const char* complaint;
    };
    // For the portmapper's port, 0 and 65536 lie just outside the valid range of 1 to 65535, and
    // 1x starts as a number but does not end as one.
    const Case cases[] = {
        {{"--bench"}, "Usage: orvanta-instrument-sim"},
        {{"--port", "1"}, "Usage: orvanta-instrument-sim"},
        {{"--bench", "a", "--bench", "b"}, "Usage: orvanta-instrument-sim"},
        {{"--bench", (dir / "missing.json").string()}, "missing.json: cannot read: No such file or directory"},
        {{"--bench", (dir / "bad.json").string()},
         "bad.json: instrument \"dmm\", transport: unknown transport \"usb\""},
        {{"--portmapper", "0"}, "Usage: orvanta-instrument-sim"},
        {{"--portmapper", "65536"}, "Usage: orvanta-instrument-sim"},
        {{"--portmapper", "1x"}, "Usage: orvanta-instrument-sim"},
        {{"--portmapper", "111", "--bench", (dir / "serial.json").string()},
         "serial.json: --portmapper needs a vxi11 instrument to lead to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto process = simulator(c.args);
        // Status 2 is for a mistake in the arguments or the bench. A simulator that understood
        // both but could not start ends with 1, as the later tests expect.
        EXPECT_EQ(process->wait(20s), 2);
        EXPECT_THAT(process->err(), HasSubstr(c.complaint));
        EXPECT_EQ(process->out(), "");
    }
}

// A portmapper gives a client one port for the VXI-11 program, so the instruments behind it can be
// told apart only by the device name sent when the link is opened.
TEST_F(InstrumentSimTest, APortmapperLeadsAStandardClientToEveryVxi11InstrumentByItsDeviceName) {
    // A free port is taken in place of the standard 111, which may be in use and usually needs
    // special rights.
    const int portmapper = free_loopback_port();
    write_file(dir / "bench.json", R"({"instruments": [
        {"name": "scope", "transport": "hislip", "identity": "ORVANTA,SCOPE-4,SCP0001,1.0"},
        {"name": "dmm", "transport": "vxi11", "identity": "ORVANTA,DMM-100,DMM0001,1.0"},
        {"name": "source", "transport": "vxi11", "identity": "ORVANTA,SRC-20,SRC0001,1.0"},
        {"name": "counter", "transport": "vxi11", "device": "gpib0_7", "identity": "ORVANTA,CNT-10,CNT0001,1.0"}]})");
    // Started directly because serve() has no way to pass --portmapper; the loop below repeats its
    // wait for the last line.
    auto process = simulator({"--bench", (dir / "bench.json").string(), "--resources", resources.string(),
                              "--portmapper", std::to_string(portmapper)});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!process->out().ends_with(resources.string() + "\n") && std::chrono::steady_clock::now() < deadline &&
           !process->wait(0ms))
        std::this_thread::sleep_for(20ms);
    // The loop also ends at the deadline or when the process exits, so this decides whether the
    // simulator really came up, and shows its complaint if not.
    ASSERT_THAT(process->out(), testing::EndsWith(resources.string() + "\n")) << process->err();
    // These names carry no port, since the portmapper supplies it. The hislip scope is not among
    // them and takes no number, so dmm is inst0 and source is inst1.
    EXPECT_THAT(process->err(), HasSubstr("Portmapper on 127.0.0.1:" + std::to_string(portmapper) + " leads to:\n"
                                          "dmm        TCPIP0::127.0.0.1::inst0::INSTR\n"
                                          "source     TCPIP0::127.0.0.1::inst1::INSTR\n"
                                          "counter    TCPIP0::127.0.0.1::gpib0_7::INSTR\n"));
    // Each on its own port too, under its own device name.
    const std::vector<std::string> out = lines_of(process->out());
    EXPECT_THAT(out, testing::Contains(MatchesRegex("TCPIP0::127\\.0\\.0\\.1,[0-9]+::inst1::INSTR")));

    // The agent's backend asks the portmapper when the name carries no port.
    visa::builtin::Options options;
    // This directory is never created, so the serial ports of the machine running the test stay
    // out of it.
    options.sysfs_root = dir / "no-sys";
    options.resources_file.clear();
    options.portmapper_port = static_cast<std::uint16_t>(portmapper);
    const auto rm = visa::builtin::open_resource_manager(options);
    // INST1 in capitals has to reach the instrument served as inst1. The expected identities end
    // in a newline because query() hands back the reply with its line end.
    const std::pair<const char*, const char*> devices[] = {{"inst0", "ORVANTA,DMM-100,DMM0001,1.0\n"},
                                                           {"INST1", "ORVANTA,SRC-20,SRC0001,1.0\n"},
                                                           {"gpib0_7", "ORVANTA,CNT-10,CNT0001,1.0\n"}};
    for (const auto& [device, identity] : devices)
        EXPECT_EQ(rm->open("TCPIP0::127.0.0.1::" + std::string(device) + "::INSTR", std::nullopt)->query("*IDN?"),
                  identity);
    // A device name it does not serve is refused at the link, as an instrument refuses it.
    for (const char* unknown : {"inst3", "inst"}) {
        // The name inst3 belongs to no instrument, and inst is only the beginning of two that
        // exist, so a device name has to match as a whole.
        try {
            rm->open("TCPIP0::127.0.0.1::" + std::string(unknown) + "::INSTR", std::nullopt);
            ADD_FAILURE() << unknown << " was served";
        } catch (const visa::Error& error) {
            EXPECT_THAT(error.what(), HasSubstr("VXI-11 error 3")) << unknown;
        }
    }
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
}

// The whole life of a simulator runs once for each stop signal. The second round uses the same
// port and the same resources path, so it also depends on the first one having given both up.
TEST_F(InstrumentSimTest, ListsWhatItServesAndTakesTheListAwayWhenStopped) {
    // A port known beforehand lets the test predict the dmm's resource name exactly, and gives the
    // second simulator something to collide with.
    const int port = free_loopback_port();
    const std::string bench = R"({"instruments": [
        {"name": "supply", "transport": "serial", "identity": "ORVANTA,PSU-30,PSU0001,1.0",
         "commands": {"VOLT?": {"from": "VOLT"}}},
        {"name": "dmm", "transport": "vxi11", "port": )" + std::to_string(port) + R"(, "identity": "ORVANTA,DMM-100,DMM0001,1.0"},
        {"name": "counter", "transport": "socket", "identity": "ORVANTA,CNT-10,CNT0001,1.0"}]})";
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal);
        auto process = serve(bench);
        const std::vector<std::string> out = lines_of(process->out());
        // Fatal because out[0] to out[2] are used below. The supply is reached through a
        // pseudo-terminal whose number the system picks, and the counter has no port in the bench,
        // so those two are matched by pattern.
        ASSERT_THAT(out, ElementsAre(MatchesRegex("ASRL/dev/pts/[0-9]+::INSTR"),
                                     "TCPIP0::127.0.0.1," + std::to_string(port) + "::inst0::INSTR",
                                     MatchesRegex("TCPIP0::127\\.0\\.0\\.1::[0-9]+::SOCKET"), resources.string()));
        // The file holds the header and the same names in the same order, but not its own path,
        // which is printed on standard output only.
        EXPECT_THAT(lines_of(read_file(resources)), ElementsAre(MatchesRegex(resources_header), out[0], out[1], out[2]));
        // The bench's own names for the instruments go to standard error, so standard output has
        // nothing but resource names and the path.
        EXPECT_THAT(process->err(), HasSubstr("supply"));

        // What it lists answers, through the agent's backend reading the same file.
        visa::builtin::Options options;
        options.sysfs_root = dir / "no-sys";
        options.resources_file = resources;
        const auto rm = visa::builtin::open_resource_manager(options);
        // The pattern ?* matches every resource. An exact match therefore shows that the header
        // line is not taken for a resource and that nothing of this machine is mixed in.
        EXPECT_THAT(rm->find_resources("?*"), ElementsAre(out[0], out[1], out[2]));
        const auto supply = rm->open(out[0], std::nullopt);
        // The simulator keeps what was written under VOLT, and the command with "from": "VOLT"
        // answers with it in its number format: 5 comes back as +5.000000E+00.
        supply->write("VOLT 5");
        EXPECT_EQ(supply->query("VOLT?"), "+5.000000E+00\n");
        EXPECT_EQ(rm->open(out[1], std::nullopt)->query("*IDN?"), "ORVANTA,DMM-100,DMM0001,1.0\n");
        EXPECT_EQ(rm->open(out[2], std::nullopt)->query("*IDN?"), "ORVANTA,CNT-10,CNT0001,1.0\n");

        // One round is enough for this check, which needs the first simulator to be still running.
        if (stop_signal == SIGTERM) {
            // A second simulator cannot take the fixed port, and leaves the first one's list alone.
            TempDir other;
            // It gets a resources file of its own, so that the port already in use is what stops
            // it and not the first simulator's list.
            auto second = simulator({"--bench", (dir / "bench.json").string(), "--resources",
                                     (other / "resources").string()});
            EXPECT_EQ(second->wait(20s), 1);
            EXPECT_THAT(second->err(), HasSubstr("instrument \"dmm\": listen on 127.0.0.1:" + std::to_string(port)));
            EXPECT_FALSE(std::filesystem::exists(other / "resources"));
        }
        // The supply's session is still open at this point, so the simulator has to stop and
        // remove its list without waiting for its clients to leave.
        process->signal(stop_signal);
        EXPECT_EQ(process->wait(20s), 0);
        EXPECT_FALSE(std::filesystem::exists(resources));
    }
}

// The file at the resources path is replaced only when it is empty or its header names a process
// that has ended. With any other content, or with a simulator still running, the new one exits
// with 1 and leaves the file as it was.
TEST_F(InstrumentSimTest, ReplacesOnlyAnEmptyListOrOneLeftByAnEndedSimulator) {
    const std::string bench = R"({"instruments": [{"name": "dmm", "transport": "vxi11", "identity": "A,B,C,1"}]})";
    // Needed here because the first run goes through simulator(), which writes no bench; serve()
    // later writes the same text again.
    write_file(dir / "bench.json", bench);
    const std::vector<std::string> args = {"--bench", (dir / "bench.json").string(), "--resources", resources.string()};

    // A list someone wrote by hand has no header from the simulator. It has to survive byte for
    // byte.
    const std::string foreign = "ASRL/dev/ttyUSB0::INSTR\n";
    write_file(resources, foreign);
    auto refused = simulator(args);
    EXPECT_EQ(refused->wait(20s), 1);
    EXPECT_THAT(refused->err(), HasSubstr(resources.string() + " exists and is not a list this simulator wrote"));
    EXPECT_EQ(read_file(resources), foreign);

    // Left by a simulator that was killed; no process has that number.
    const std::string left_over = "# Served by orvanta-instrument-sim (process 999999999); removed when it stops.\n"
                                  "TCPIP0::127.0.0.1,1::inst0::INSTR\n";
    // The first round starts over an empty file, the second over the list of a process that is
    // gone.
    for (const std::string& earlier : {std::string(), left_over}) {
        write_file(resources, earlier);
        auto process = serve(bench);
        // Kept to show afterwards that the second simulator did not touch it.
        const std::string list = read_file(resources);
        // Exactly two lines: in the second round the old header and its entry were replaced, not
        // added to.
        EXPECT_THAT(lines_of(list), ElementsAre(MatchesRegex(resources_header),
                                                MatchesRegex("TCPIP0::127\\.0\\.0\\.1,[0-9]+::inst0::INSTR")));

        // The bench fixes no port, so the two could run side by side; only the shared list stands
        // in the way.
        auto second = simulator(args);
        EXPECT_EQ(second->wait(20s), 1);
        EXPECT_THAT(second->err(), HasSubstr(" lists the instruments of a simulator still running (process "));
        EXPECT_EQ(read_file(resources), list);

        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(20s), 0);
        EXPECT_FALSE(std::filesystem::exists(resources));
    }
}

// The agent's first report and one query result, byte for byte, with the instruments the
// simulator serves. The agent also searches this machine's own serial ports, each costing it
// its timeouts when nothing answers there.
TEST_F(InstrumentSimTest, TheAgentReportsAndQueriesSimulatedInstruments) {
    Broker broker;
    MqttClient client(broker.port());
    // Subscribed before the agent starts, so its first report cannot be missed.
    client.subscribe("resultTestTopic");
    // From here on this variable hides the fixture's method of the same name. The supply's "value"
    // of 0 gives way to the voltage written below.
    auto simulator = serve(R"({"instruments": [
        {"name": "supply", "transport": "serial", "baud": 9600, "identity": "ORVANTA,PSU-30,PSU0001,1.0",
         "commands": {"MEAS:VOLT?": {"from": "VOLT", "value": 0}}},
        {"name": "dmm", "transport": "vxi11", "identity": "ORVANTA,DMM-100,DMM0001,1.0",
         "commands": {"MEAS:VOLT:DC?": {"value": 1.25, "noise": 0.001}}},
        {"name": "counter", "transport": "socket", "identity": "ORVANTA,CNT-10,CNT0001,1.0"},
        {"name": "scope", "transport": "hislip", "identity": "ORVANTA,SCOPE-4,SCP0001,1.0"}]})");

    TempDir home;
    // The agent's settings have to be in place before it starts. The key comes back as agentKey in
    // its report, and is also the topic to which the test publishes its commands.
    std::filesystem::create_directories(home / ".agent");
    write_file(home / ".agent" / "config.json", R"({"host": "127.0.0.1", "key": "lab-7"})");
    auto environment = port_redirect_environment(broker.port());
    // HOME and APPDATA both lead into the temporary directory, which keeps the user's own agent
    // settings out. The other two select the built-in backend and give it the simulator's list.
    environment.insert(environment.end(), {{"HOME", home.path().string()},
                                           {"APPDATA", (home / "appdata").string()},
                                           {"ORVANTA_VISA_LIBRARY", "builtin"},
                                           {"ORVANTA_VISA_RESOURCES", resources.string()}});
    // Started only now, when serve() has returned and the list of instruments is complete.
    ChildProcess agent({ORVANTA_AGENTD}, environment);

    // The socket counter is served and listed, but is no ::INSTR resource.
    EXPECT_EQ(client.next(60s),
              R"({"agentKey": "lab-7", "serialNumbers": ["PSU0001", "DMM0001", "SCP0001"], "tag": "report"})");

    // The commands that follow carry the same transactionId. Their order matters: the write has to
    // come before the query for it to answer 12.5.
    client.publish("lab-7", R"({"commandType": "start", "transactionId": "tx-1"})");
    client.publish("lab-7", R"({"commandType": "write", "transactionId": "tx-1", "serialNumber": "PSU0001", "command": "VOLT", "params": "12.5"})");
    // The userId and channel are returned unchanged in the result, which ties it to this request.
    client.publish("lab-7", R"({"commandType": "query", "transactionId": "tx-1", "serialNumber": "PSU0001", "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": 1})");
    // Reports arrive on the same topic, so they are skipped until something else comes. An empty
    // result, after 60 s without a message, ends the loop too and fails the assertion below.
    std::optional<std::string> result;
    do result = client.next(60s);
    while (result && result->ends_with(R"("tag": "report"})"));  // reports keep coming every ten seconds
    // The interval counts whole seconds since the start, and the search for the supply may
    // cross a second boundary: any count passes, the rest is compared byte for byte.
    ASSERT_TRUE(result);
    // The pattern turns "interval": 3, into "interval": N, and leaves the rest alone. The data is
    // the 12.5 that was written, without the line end that a direct query keeps.
    EXPECT_EQ(std::regex_replace(*result, std::regex(R"("interval": [0-9]+,)"), R"("interval": N,)"),
              R"({"userId": "u", "channel": 1, "data": "+1.250000E+01", "interval": N, "tag": "query"})");

    client.publish("lab-7", R"({"commandType": "end", "transactionId": "tx-1"})");
    // The agent is stopped first, so its instruments are still there while it shuts down.
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(20s), 0);
    simulator->signal(SIGTERM);
    EXPECT_EQ(simulator->wait(20s), 0);
    EXPECT_FALSE(std::filesystem::exists(resources));
}

}  // namespace
