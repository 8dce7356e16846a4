// The headless entry as a service manager meets it: a process, its settings file, its exit status.
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "visa/fakevisa/fake_bench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Each test gets its own temporary home folder and a fake bench, because googletest builds a new
// fixture object for every test. The usual course is to write a settings file with settings(),
// start the program with agentd(), then judge it from outside by exit status, standard output,
// standard error, log file and MQTT messages. Several processes in one test share the home folder,
// so what one leaves there is what the next one finds.
class AgentdTest : public testing::Test {
protected:
    // Call this before agentd(): the tests count on the process finding the file when it starts.
    // An existing .agent folder is no error, so a test may call it again for its next case.
    void settings(const std::string& text) {
        std::filesystem::create_directories(home / ".agent");
        write_file(home / ".agent" / "config.json", text);
    }

    // orvanta-agentd with HOME in a fresh folder, port 1883 moved to `broker_port`.
    std::unique_ptr<ChildProcess> agentd(std::vector<std::string> args = {}, int broker_port = 0,
                                         std::optional<std::string> home_value = std::nullopt) {
        // The program's own path has to come first in the argument list. The vector is the
        // method's own copy, so the caller's list stays as it was.
        args.insert(args.begin(), ORVANTA_AGENTD);
        // Zero stands for a test without a broker; the redirect then goes to a port from
        // free_loopback_port(), not to whatever may listen on 1883 on this machine.
        auto environment = port_redirect_environment(broker_port ? broker_port : free_loopback_port());
        // Only nullopt falls back to the temporary folder. An explicit "" is kept and reaches the
        // process as an empty HOME, which the test of a missing home depends on.
        environment.emplace_back("HOME", home_value.value_or(home.path().string()));
        // This puts the log folder inside the temporary home as well, where log_file() looks for
        // it.
        environment.emplace_back("APPDATA", (home / "appdata").string());
        return std::make_unique<ChildProcess>(args, environment);
    }

    // The agent with the key lab-7 against a broker of its own, and a client on the result topic
    // that has waited for its first report.
    struct ReportingAgent {
        // The order of these members matters. The client's initializer calls broker.port(), so the
        // broker must be built first; destruction runs backwards, so the process object goes
        // before the client and the broker. The tests also unpack the struct by position with
        // structured bindings, so a reordered or added member changes them too.
        Broker broker;
        MqttClient client{broker.port()};
        std::unique_ptr<ChildProcess> process;
        std::optional<std::string> first_report;
    };
    // Nothing is asserted here: if no report comes within 20 seconds, first_report stays empty,
    // and the caller has to check it.
    std::unique_ptr<ReportingAgent> reporting_agentd() {
        auto agent = std::make_unique<ReportingAgent>();
        // Subscribing comes before the agent starts, so that its first report cannot go out while
        // nobody listens.
        agent->client.subscribe("resultTestTopic");
        settings(R"({"host": "127.0.0.1", "key": "lab-7"})");
        agent->process = agentd({}, agent->broker.port());
        agent->first_report = agent->client.next(20s);
        return agent;
    }

    // The agent's log file, as a service's operator reads it.
    std::filesystem::path log_file() const { return home / "appdata" / "OrvantaAgent" / "logs" / "orvanta-agent.log"; }

    TempDir home;
    // One instrument, whose serial number SN000123 is what the reports are expected to list. Its
    // reply to MEAS:VOLT? ends in a newline, while the tests expect "+1.25E+01" with the closing
    // quote right behind it, so the agent has to strip the line end.
    FakeVisaBench bench{R"({"instruments": [{"resource": "USB0::0x1::0x2::SN000123::INSTR",
                            "idn": "ACME,PS-1,SN000123,1.0\n", "replies": {"MEAS:VOLT?": "+1.25E+01\n"}}]})"};
};

TEST_F(AgentdTest, RefusesToStartWithoutUsableSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no settings file at all
        const char* complaint;
    };
    // The order counts at the end: the check after the loop compares the file with the text of the
    // last case.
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
        // The folder left by the previous case must go, or the case without a file would find an
        // old one.
        std::filesystem::remove_all(home / ".agent");
        if (c.file) settings(*c.file);
        auto process = agentd();
        EXPECT_EQ(process->wait(20s), 2);
        EXPECT_THAT(process->err(), HasSubstr(c.complaint));
    }
    // A refused file is left exactly as its owner wrote it, not replaced by a default.
    EXPECT_EQ(read_file(home / ".agent" / "config.json"), R"({"host": "h", "key": 7})");
}

// Nothing is created or replaced where the settings cannot safely be.
TEST_F(AgentdTest, RefusesAnUnsafeSettingsPlaceOrBrokerFile) {
    std::filesystem::create_directories(home / ".agent");
    // Opening a pipe for reading normally blocks until someone opens it for writing. An agent that
    // simply opened its settings would hang, and wait() would run out of time instead of giving 2.
    ASSERT_EQ(::mkfifo((home / ".agent/config.json").c_str(), 0600), 0);
    auto pipe = agentd();
    EXPECT_EQ(pipe->wait(20s), 2);
    EXPECT_THAT(pipe->err(), HasSubstr("config.json is a pipe, not a settings file"));
    EXPECT_TRUE(std::filesystem::is_fifo(home / ".agent/config.json"));

    // The pipe has to be removed first, since writing to one without a reader would block the test
    // itself.
    std::filesystem::remove(home / ".agent/config.json");
    // These settings are valid, so the refusal below can only come from broker.json, which holds a
    // password and is given a mode that lets group and others read it.
    settings(R"({"host": "127.0.0.1", "key": "lab-7"})");
    write_file(home / ".agent/broker.json", R"({"username": "lab", "password": "secret"})");
    ::chmod((home / ".agent/broker.json").c_str(), 0644);
    auto readable = agentd();
    EXPECT_EQ(readable->wait(20s), 2);
    EXPECT_THAT(readable->err(), HasSubstr("chmod 600"));

    // The 0 only fills the place of the broker port; the empty text is the HOME under test.
    auto homeless = agentd({}, 0, "");
    EXPECT_EQ(homeless->wait(20s), 2);
    EXPECT_THAT(homeless->err(), HasSubstr("HOME is not set"));
}

// No settings file is written, so both answers must come without one. Requested help goes to
// standard output with status 0; an unknown option gets the same usage text on standard error with
// status 2.
TEST_F(AgentdTest, HelpIsItsOnlyOption) {
    auto help = agentd({"--help"});
    EXPECT_EQ(help->wait(20s), 0);
    EXPECT_THAT(help->out(), HasSubstr("Usage: orvanta-agentd"));
    auto other = agentd({"--port=1"});
    EXPECT_EQ(other->wait(20s), 2);
    EXPECT_THAT(other->err(), HasSubstr("Usage: orvanta-agentd"));
}

TEST_F(AgentdTest, ReportsUntilTerminatedThenExitsZero) {
    auto agent = reporting_agentd();
    auto& [broker, client, process, first_report] = *agent;
    // The whole text is compared, so member order and spacing count too. An empty optional,
    // meaning no report in time, fails here as well.
    EXPECT_EQ(first_report, R"({"agentKey": "lab-7", "serialNumbers": ["SN000123"], "tag": "report"})");
    // The query that follows carries the same transactionId, 1, as this start command.
    client.publish("lab-7", R"({"commandType": "start", "transactionId": 1})");
    client.publish("lab-7", R"({"commandType": "query", "transactionId": 1, "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": 1})");
    EXPECT_THAT(client.next(20s), testing::Optional(HasSubstr(R"("data": "+1.25E+01")")));
    // The signal is sent only after the answer has arrived, so no command is under way when the
    // agent stops.
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
    // An exact comparison: a log line that strayed to standard output would break it.
    EXPECT_EQ(process->out(), "rc: 0\n");
}

// Counts overlapping matches too, as the search resumes one character after each hit: "aa" is
// found twice in "aaa". An empty part would be counted once for each position, the end included.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// A stop in the middle of a burst of commands: every record of every command processed is in
// the log file, and standard error got the same lines.
TEST_F(AgentdTest, TerminatedInABurstItLosesNoRecord) {
    auto agent = reporting_agentd();
    auto& [broker, client, process, first_report] = *agent;
    ASSERT_TRUE(first_report);
    client.publish("lab-7", R"({"commandType": "start", "transactionId": 1})");
    client.publish("lab-7", R"({"commandType": "query", "transactionId": 1, "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": 1})");
    // The answered query shows that commands get through to the bench before the burst begins.
    ASSERT_THAT(client.next(20s), testing::Optional(HasSubstr(R"("data": "+1.25E+01")")));
    // How many of these 300 the agent takes before the signal stops it depends on timing, so the
    // checks below compare counts from the log with each other and never with 300.
    for (int i = 0; i < 300; ++i)
        client.publish("lab-7", R"({"commandType": "write", "transactionId": 1, "serialNumber": "SN000123", "command": "VOLT", "params": "12.5"})");
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);

    // Read only after the process has ended, when nothing more can be added to the log.
    const std::string log = read_file(log_file());
    EXPECT_EQ(process->err(), log);
    EXPECT_THAT(log, HasSubstr("DEBUG - send - Send Message: {'userId': 'u', 'channel': 1, 'data': '+1.25E+01'"));
    // The number of writes received is the yardstick: a command that was received but dropped
    // during the stop would leave one of the two later counts lower.
    const std::size_t writes = count(log, R"(message received. message: {"commandType": "write")");
    // Without this, a run that processed no write at all would pass, since 0 equals 0.
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(count(log, "INFO - execute_write_command - Execute command."), writes);
    EXPECT_EQ(count(log, "DEBUG - execute_write_command - Execute write command succeed."), writes);
    // A last record cut off in the middle would lack its line end.
    EXPECT_TRUE(log.ends_with("\n"));
}

// Waits until the process's standard error holds `text`.
bool err_shows(ChildProcess& process, const std::string& text, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (process.err().find(text) == std::string::npos) {
        // wait(0ms) only asks whether the process has ended. If it has, waiting for the full
        // deadline would be pointless.
        if (process.wait(0ms) || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST_F(AgentdTest, KeepsReconnectingUntilTerminated) {
    settings(R"({"host": "127.0.0.1", "key": "lab-7"})");
    Broker broker;
    // Starting and killing the broker yields a port on which nothing listens. The agent's redirect
    // is fixed when it starts, so the broker has to come back on that same port later.
    broker.kill();  // not there yet when the agent starts
    auto process = agentd({}, broker.port());
    // The message names port 1883 although the broker has another, because the redirect works
    // beneath the agent. The broker must stay down until this line shows, or the first failed
    // attempt would not be tested.
    ASSERT_TRUE(err_shows(*process, "Broker connection ended: cannot connect to the MQTT broker 127.0.0.1:1883: "
                                    "Connection refused. Reconnecting in "));
    broker.start();
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    const std::string report = R"({"agentKey": "lab-7", "serialNumbers": ["SN000123"], "tag": "report"})";
    // The wait is longer than the usual 20 seconds because the agent may still be sitting out its
    // reconnect delay.
    EXPECT_EQ(client.next(60s), report);

    // Killed, and back five seconds later: the agent reports and answers again by itself.
    broker.kill();
    std::this_thread::sleep_for(5s);
    broker.start();
    // A new client is needed, as the first one's connection went down with the broker.
    MqttClient again(broker.port());
    again.subscribe("resultTestTopic");
    EXPECT_EQ(again.next(60s), report);
    again.publish("lab-7", R"({"commandType": "start", "transactionId": 1})");
    again.publish("lab-7", R"({"commandType": "query", "transactionId": 1, "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": 1})");
    EXPECT_THAT(again.next(20s), testing::Optional(HasSubstr(R"("data": "+1.25E+01")")));
    // A broker killed with data in flight may reset the connection rather than close it.
    EXPECT_THAT(process->err(), testing::ContainsRegex("Broker connection ended: (the MQTT broker 127\\.0\\.0\\.1:1883 "
                                                       "closed the connection|the connection to the MQTT broker "
                                                       "127\\.0\\.0\\.1:1883 was lost)"));

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
    EXPECT_THAT(read_file(log_file()),
                HasSubstr("cannot connect to the MQTT broker 127.0.0.1:1883: Connection refused"));
}

TEST_F(AgentdTest, KeysTheBrokerCannotServeAreRefused) {
    struct Case {
        std::string key;
        const char* complaint;
    };
    // No broker runs in this test, so each key must be refused from the settings alone. The limit
    // of 65516 equals 65535, the longest text MQTT can carry, less the 19 bytes of
    // "orvanta-link-probe/".
    const Case cases[] = {
        {"   ", "empty or only white space"},
        {"lab/+", "contains '+', '#' or '*'"},
        {"#", "contains '+', '#' or '*'"},
        {"team+1", "contains '+', '#' or '*'"},
        {"*", "contains '+', '#' or '*'"},
        {"orvanta-link-probe/lab-7", "reserved for the agents' link probe topics"},
        {"a\\u0000b", "NUL"},
        {"lab\\t1", "character MQTT does not allow"},
        {std::string(70'000, 'k'), "70000 bytes long; at most 65516 fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 20));
        settings(R"({"host": "127.0.0.1", "key": ")" + c.key + R"("})");
        // Each case needs a fresh log, because the records are counted below. Removing a file that
        // does not exist is no error, which covers the first round.
        std::filesystem::remove(log_file());
        auto process = agentd();
        EXPECT_EQ(process->wait(20s), 2);
        EXPECT_THAT(process->err(), HasSubstr(c.complaint));
        EXPECT_LT(process->err().size(), 1000u);  // a long key is not printed whole
        // An operator reading the service's log learns why, from one record.
        const std::string logged = read_file(log_file());
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
        EXPECT_THAT(logged, testing::AllOf(HasSubstr("ERROR - cannot_start - Error occurred. orvanta-agentd does not "
                                                     "start: "),
                                           HasSubstr(c.complaint)));
    }
}

TEST_F(AgentdTest, KeysABrokerMayMistakeAreKeptAfterAWarning) {
    Broker broker;
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    const std::pair<std::string, std::string> cases[] = {
        {" lab1", "begins or ends with white space; it is used exactly as it stands."},
        {"lab1 ", "begins or ends with white space; it is used exactly as it stands."},
        {"lab.7", "contains '/' or '.'; some brokers map '/' to '.', and there a key that differs from it only in "
                  "these characters addresses the same agent."},
    };
    // One client serves all the cases, so each agent is stopped before the next starts and the
    // next message belongs to the current key.
    for (const auto& [key, warning] : cases) {
        SCOPED_TRACE("'" + key + "'");
        settings(R"({"host": "127.0.0.1", "key": ")" + key + R"("})");
        auto process = agentd({}, broker.port());
        // The key must come back with its spaces in place; a trimmed one would not match.
        EXPECT_EQ(client.next(20s), R"({"agentKey": ")" + key + R"(", "serialNumbers": ["SN000123"], "tag": "report"})");
        EXPECT_THAT(process->err(), HasSubstr("WARNING - run - The agent key '" + key + "' " + warning));
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(20s), 0);
    }
}

TEST_F(AgentdTest, ASecondAgentWithTheSameKeyRefusesToStart) {
    auto agent = reporting_agentd();
    auto& [broker, client, first, first_report] = *agent;
    ASSERT_TRUE(first_report);
    // It shares the first agent's home folder, and so its settings and its key.
    auto second = agentd({}, broker.port());
    EXPECT_EQ(second->wait(20s), 2);
    EXPECT_THAT(second->err(), HasSubstr("the agent key 'lab-7' is already served by another agent of this user on "
                                         "this machine (process " + std::to_string(first->process_id()) + ")"));
    // An empty result means the first agent is still running, undisturbed by the refused one.
    EXPECT_FALSE(first->wait(0ms));
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(20s), 0);
    // Once the first has ended, the key is free.
    auto third = agentd({}, broker.port());
    // The first agent's report was already taken in reporting_agentd(), so this one shows that a
    // later agent got through.
    EXPECT_TRUE(client.next(20s));
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(20s), 0);
}

// `--status` as a monitoring check meets it: its exit status, and what an admin reads.
class AgentdStatus : public AgentdTest {
protected:
    struct Shown {
        int status;
        std::string text;
    };
    Shown status() {
        auto check = agentd({"--status"});
        const auto status = check->wait(20s);
        // A check that does not end in time gives -1, a status that no test expects.
        return {status.value_or(-1), check->out()};
    }
    // Asks again until the exit status is `expected` and the text holds `part`.
    Shown status_becomes(int expected, const std::string& part = "") {
        const auto end = std::chrono::steady_clock::now() + 60s;
        Shown shown = status();
        while ((shown.status != expected || shown.text.find(part) == std::string::npos) &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            shown = status();
        }
        return shown;
    }
};

TEST_F(AgentdStatus, ShowsTheLinkItsCauseAndTheLastReportUntilTheAgentStops) {
    EXPECT_THAT(status_becomes(3).text, HasSubstr("No agent of this user runs on this machine"));
    EXPECT_FALSE(std::filesystem::exists(home / "appdata"));  // it only reads: no log folder made

    auto agent = reporting_agentd();
    auto& [broker, client, process, first_report] = *agent;
    ASSERT_TRUE(first_report);
    // The report went out before the file was told of it.
    Shown connected = status_becomes(0, ": SN000123");
    EXPECT_THAT(connected.text, testing::ContainsRegex("^'lab-7': connected since [0-9-]+ [0-9:]+\n"));
    EXPECT_THAT(connected.text, HasSubstr("  program      orvanta-agentd, process " +
                                          std::to_string(process->process_id()) + "\n"));
    EXPECT_THAT(connected.text, HasSubstr("  broker       127.0.0.1:1883\n"));
    EXPECT_THAT(connected.text, testing::ContainsRegex("  last report  [0-9-]+ [0-9:]+: SN000123\n"));
    EXPECT_THAT(connected.text, HasSubstr("  log file     " + log_file().string()));
    EXPECT_THAT(connected.text, HasSubstr("1 of 1 agents connected."));

    broker.kill();
    // The agent itself still runs, so this is status 1, not the 3 of a machine without agents.
    Shown lost = status_becomes(1);
    EXPECT_THAT(lost.text, testing::ContainsRegex("^'lab-7': not connected since [0-9-]+ [0-9:]+ \\(connection lost, "));
    EXPECT_THAT(lost.text, HasSubstr("  cause        the MQTT broker 127.0.0.1:1883 closed the connection"));
    EXPECT_THAT(lost.text, HasSubstr("0 of 1 agents connected."));

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
    // After an orderly stop the agent no longer counts, unlike the killed one in the next test,
    // which still gives 1.
    EXPECT_EQ(status().status, 3);
}

// A status file whose agent is gone (a crash, a power cut) is never taken for a connected agent.
TEST_F(AgentdStatus, AnAgentThatEndedWithoutStoppingFailsTheCheck) {
    Broker broker;
    settings(R"({"host": "127.0.0.1", "key": "lab-7"})");
    auto killed = agentd({}, broker.port());
    // The status file must say connected before the kill, or there would be no stale claim to
    // test.
    ASSERT_EQ(status_becomes(0, ": SN000123").status, 0);
    // SIGKILL cannot be caught, so the agent gets no chance to tidy up its status file.
    killed->signal(SIGKILL);
    killed->wait(20s);
    // Alone, it fails the check as a crash, not as "no agent at all".
    Shown gone = status();
    EXPECT_EQ(gone.status, 1) << gone.text;
    EXPECT_THAT(gone.text, HasSubstr("'lab-7': not running (process " + std::to_string(killed->process_id()) +
                                     " ended without stopping; last known: connected since "));
    EXPECT_THAT(gone.text, HasSubstr("0 of 1 agents connected."));

    // Beside a connected agent, it makes the check fail too; the key's own agent replaces its file.
    const std::string connected_once = R"({"program": "orvanta-agentd", "pid": 999999, "key": "old", "broker": "b:1883", )"
                                       R"("state": "connected", "since": 0, "everConnected": true, "cause": "", )"
                                       R"("lastReport": null, "instruments": [], "logFile": ""})";
    // A made-up leftover of a second key: the file claims to be connected, and the lock file
    // beside it exists but is not locked by this test.
    write_file(home / ".agent/agent-key-0000000000000001.status", connected_once);
    write_file(home / ".agent/agent-key-0000000000000001.lock", "999999\n");
    auto process = agentd({}, broker.port());
    // The leftover alone already gives status 1, so the text is what is really waited for. The
    // total is 2 and not 3 because the new agent takes over the file of the killed lab-7.
    Shown beside = status_becomes(1, "1 of 2 agents connected.");
    EXPECT_THAT(beside.text, HasSubstr("'lab-7': connected since"));
    EXPECT_THAT(beside.text, HasSubstr("'old': not running (process 999999 ended without stopping"));
    EXPECT_THAT(beside.text, HasSubstr("1 of 2 agents connected."));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
}

}  // namespace
