// The agent session against a real mosquitto broker and a real MQTT client; instruments are fakes.
#include "agentV2/session_fixture.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_client.h"
#include "support/scripted_broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace session_test;

// A running session: its network thread is joined at the end so every test ends cleanly.
class RunningAgent {
public:
    // The agent runs from construction on. The default report period of 10 s keeps a second report
    // out of the way of tests that finish sooner.
    RunningAgent(int port, const fake::FakeInstruments& lab, std::function<std::chrono::steady_clock::time_point()> clock,
                 std::chrono::milliseconds report_period = 10s, const std::string& client_id = key) {
        AgentMqtt::Options options = options_for(port, lab);
        options.report_period = report_period;
        options.clock = std::move(clock);
        agent = make_agent(options, client_id);
        // The network thread writes result, so a test may read it only after joining that thread.
        network = std::thread([this] { result = agent->run(); });
    }
    ~RunningAgent() { join(); }
    // Stops before joining, as run() would otherwise go on serving the broker. May be called
    // again: a test joins to get run()'s return value, and the destructor then finds the thread no
    // longer joinable.
    int join() {
        agent->stop();
        if (network.joinable()) network.join();
        return result;
    }

    // Public so that a test can stop the agent without waiting for it, or wait for the thread
    // without asking it to stop.
    std::shared_ptr<AgentMqtt> agent;
    std::thread network;
    int result = -1;
};

// Each test gets its own broker and instruments. They are members, so they outlive the clients and
// agents that a test body declares as locals.
class AgentMqttTest : public testing::Test {
protected:
    // A client listening on the result topic, after the agent's first report.
    std::unique_ptr<MqttClient> observe(RunningAgent&) {
        auto client = std::make_unique<MqttClient>(broker.port());
        client->subscribe(results);
        return client;
    }

    // A steady clock that reads each of `readings` (in milliseconds) once, in order, then stays at the last.
    static std::function<std::chrono::steady_clock::time_point()> clock(std::vector<std::int64_t> readings) {
        // Copies of the function share this counter, so a clock copied into the options goes on
        // where it was instead of starting over. It is atomic so that several threads may read the
        // clock. There must be at least one reading.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        return [readings = std::move(readings), next] {
            return std::chrono::steady_clock::time_point(
                std::chrono::milliseconds(readings[std::min(next->fetch_add(1), readings.size() - 1)]));
        };
    }

    Broker broker;
    fake::FakeInstruments lab{{fake::supply()}};
    // Stands still at 1000 ms, so every interval measured with it is 0, however long the test
    // takes.
    std::function<std::chrono::steady_clock::time_point()> now = clock({1000});
};

// Messages on the result topic up to the marker query's result, reports left out.
std::vector<std::string> results_until_marker(MqttClient& client) {
    // The marker is sent last and commands are handled in order, so its result shows that all the
    // commands before it are done. That lets a test prove that nothing was published without
    // waiting for a timeout. The search texts rely on the exact spacing of the agent's JSON.
    std::vector<std::string> seen;
    // Generous: a sanitizer build takes its time over a 16 MB payload.
    while (auto payload = client.next(60s)) {
        if (payload->find("\"tag\": \"report\"") != std::string::npos) continue;
        if (payload->find("\"userId\": \"marker\"") != std::string::npos) return seen;
        seen.push_back(*payload);
    }
    // The results seen so far are still returned, so the caller's comparison shows how far the
    // agent got.
    ADD_FAILURE() << "the marker query's result never came";
    return seen;
}

// Works whatever state the tested commands left behind: write_with_time needs no transaction, and
// the start makes "marker" the running one, so the query is accepted. No instrument has an empty
// serial number, yet such a query still gets a result, with null data. Send it from the client
// that sent the commands, so that the order holds.
void send_marker(MqttClient& client) {
    client.publish(key, R"({"commandType": "write_with_time", "transactionId": 0, "serialNumber": "", "command": "", "params": ""})");
    client.publish(key, R"({"commandType": "start", "transactionId": "marker"})");
    client.publish(key, R"({"commandType": "query", "transactionId": "marker", "serialNumber": "", "command": "",
                            "params": null, "userId": "marker", "channel": 0})");
}

// Follows one transaction from the first report to its end and compares the published text
// exactly, spacing and member order included.
TEST_F(AgentMqttTest, RunsTheExampleTransactionByteForByte) {
    LogCapture log(agent_log::channels().agentmqtt);
    MqttClient client(broker.port());
    client.subscribe(results);
    // The start reads the clock first, the query seven seconds later.
    RunningAgent running(broker.port(), lab, clock({1'000'000, 1'007'000}));

    EXPECT_EQ(client.next(), R"({"agentKey": "agent-key", "serialNumbers": ["SN000123"], "tag": "report"})");
    // Sent only after the first report, which shows that the agent is subscribed; the broker would
    // drop a command that has no subscriber yet.
    client.publish(key, R"({"commandType": "start", "transactionId": "tx-0001"})");
    client.publish(key, R"({"commandType": "write", "transactionId": "tx-0001", "serialNumber": "SN000123", "command": "VOLT", "params": "12.5"})");
    client.publish(key, R"({"commandType": "query", "transactionId": "tx-0001", "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", "userId": "u-42", "channel": 1})");
    client.publish(key, R"({"commandType": "end", "transactionId": "tx-0001"})");
    send_marker(client);
    // The interval is 1'007'000 - 1'000'000 = 7000 ms, so 7 seconds.
    EXPECT_EQ(results_until_marker(client),
              std::vector<std::string>{R"({"userId": "u-42", "channel": 1, "data": "+1.250000E+01", "interval": 7, "tag": "query"})"});

    // Command and params reach the instrument joined by a space; the empty params of the query add
    // nothing, not even the space.
    EXPECT_EQ(lab.count(fake::Call::Kind::write, "VOLT 12.5"), 1u);
    EXPECT_EQ(lab.count(fake::Call::Kind::query, "MEAS:VOLT?"), 1u);
    const auto lines = log.lines();
    // The record of a sent message shows it in single quotes, unlike the JSON on the topic, while
    // the record of a received one repeats the payload as it came.
    EXPECT_THAT(lines, Contains("DEBUG - send - Send Message: {'agentKey': 'agent-key', 'serialNumbers': ['SN000123'], 'tag': 'report'}"));
    EXPECT_THAT(lines, Contains("DEBUG - process_message - message received. message: {\"commandType\": \"start\", \"transactionId\": \"tx-0001\"}."));
    EXPECT_THAT(lines, Contains("INFO - process_message - Execution start."));
    EXPECT_THAT(lines, Contains("INFO - process_message - Execution end."));
    EXPECT_THAT(lines, Contains(HasSubstr("DEBUG - on_subscribe - Subscribed: ")));
    EXPECT_THAT(lines, Contains(HasSubstr("DEBUG - on_publish - mid: ")));
}

// One row of the protocol table, run against an agent and instruments of its own. The published
// results must match exactly and in order; the logged lines need only be among the records.
struct Scenario {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> published;     // query results, in order
    std::vector<std::string> logged;        // lines that must be among the agentmqtt records
    std::size_t instrument_queries = 0;     // queries of MEAS:VOLT? that reached the instrument
};

const std::string start_t = R"({"commandType": "start", "transactionId": "t"})";
// Both arguments are raw JSON: a text id brings its own quotes, as in "\"t\"", while 7 or 1.0 goes
// in as a number. Replacing `rest` lets a case drop userId or change the kind of a value.
std::string query(const std::string& id, const std::string& rest = R"("userId": "u", "channel": 1)") {
    return R"({"commandType": "query", "transactionId": )" + id +
           R"(, "serialNumber": "SN000123", "command": "MEAS:VOLT?", "params": "", )" + rest + "}";
}
// The answer to query() with its default members; the interval is 0 because the scenarios run on
// the clock that stands still.
const std::string volt_result = R"({"userId": "u", "channel": 1, "data": "+1.250000E+01", "interval": 0, "tag": "query"})";

// Must stay below start_t and volt_result, which are copied into it during start-up in the order
// of definition. A row that leaves out the last number claims that no MEAS:VOLT? reached the
// instrument. The row without a userId expects 1 and yet no result: the instrument is asked before
// the missing member is noticed.
const std::vector<Scenario> scenarios = {
    {"query while idle is refused", {query("\"t\"")}, {},
     {"WARNING - is_valid_transaction - Illegal state. Error transaction_id. exec_transaction_id: None, command transaction_id: t"}},
    {"query of another transaction is refused", {start_t, query("\"other\"")}, {},
     {"WARNING - is_valid_transaction - Illegal state. Error transaction_id. exec_transaction_id: t, command transaction_id: other"}},
    {"ids 1 and 1.0 are one transaction", {R"({"commandType": "start", "transactionId": 1})", query("1.0")}, {volt_result}, {}, 1},
    {"ids \"7\" and 7 differ", {R"({"commandType": "start", "transactionId": "7"})", query("7")}, {},
     {"WARNING - is_valid_transaction - Illegal state. Error transaction_id. exec_transaction_id: 7, command transaction_id: 7"}},
    {"an empty id refuses every tested command", {R"({"commandType": "start", "transactionId": ""})", query("\"\"")}, {},
     {"INFO - process_message - Execution start."}},
    {"a failed output ends the transaction; write_with_time still runs",
     {start_t,
      R"({"commandType": "output", "transactionId": "t", "serialNumber": "NOPE", "command": "OUTP", "params": "ON"})",
      query("\"t\""),
      R"({"commandType": "write_with_time", "transactionId": "x", "serialNumber": "NOPE", "command": "A", "params": null})"},
     {},
     {"ERROR - process_message - Error occurred. output command does not execute properly. execution stopped.",
      "WARNING - is_valid_transaction - Illegal state. Error transaction_id. exec_transaction_id: None, command transaction_id: t",
      "WARNING - process_message - Warning. Execute command failed: A"}},
    {"echoes keep kind and digits",
     {start_t, query("\"t\"", R"("userId": 123456789012345678901234567890, "channel": null)"),
      query("\"t\"", R"("userId": {"a": [1, 2.5, true]}, "channel": "µ😀")")},
     {R"({"userId": 123456789012345678901234567890, "channel": null, "data": "+1.250000E+01", "interval": 0, "tag": "query"})",
      R"({"userId": {"a": [1, 2.5, true]}, "channel": "\u00b5\ud83d\ude00", "data": "+1.250000E+01", "interval": 0, "tag": "query"})"},
     {}, 2},
    {"trailing white space goes, leading stays",
     {start_t,
      R"({"commandType": "query", "transactionId": "t", "serialNumber": "SN000123", "command": "BLANK?", "params": null, "userId": 1, "channel": 2})",
      R"({"commandType": "query", "transactionId": "t", "serialNumber": "SN000123", "command": "PADDED?", "params": "", "userId": 1, "channel": 2})"},
     {R"({"userId": 1, "channel": 2, "data": "", "interval": 0, "tag": "query"})",
      R"({"userId": 1, "channel": 2, "data": " 1.5", "interval": 0, "tag": "query"})"},
     {}},
    {"a query nobody answers still gets a result with null data",
     {start_t, R"({"commandType": "query", "transactionId": "t", "serialNumber": "", "command": "X?", "params": "", "userId": "u", "channel": 1})"},
     {R"({"userId": "u", "channel": 1, "data": null, "interval": 0, "tag": "query"})"}, {}},
    {"a query without userId queries the instrument and publishes nothing",
     {start_t, query("\"t\"", R"("channel": 1)")}, {},
     {"ERROR - on_message - Error occurred. message abandoned: member 'userId' is missing"}, 1},
    {"an unrecognised type is warned about", {R"({"commandType": "Query", "transactionId": 5, "serialNumber": "S", "command": "C", "params": null})"},
     {}, {"WARNING - process_message - Illegal state. serial_number: S - command: C - params: None - tag: Query"}},
    {"a write without params executes nothing",
     {start_t, R"({"commandType": "write", "transactionId": "t", "serialNumber": "SN000123", "command": "MEAS:VOLT?"})"}, {},
     {"ERROR - on_message - Error occurred. message abandoned: member 'params' is missing"}},
    {"duplicate members: the last value counts",
     {R"({"commandType": "start", "transactionId": "a", "transactionId": "t"})", query("\"t\"")}, {volt_result}, {}, 1},
};

TEST_F(AgentMqttTest, CommandProtocolScenarios) {
    MqttClient client(broker.port());
    client.subscribe(results);
    // One client listens throughout. Reading up to the marker leaves none of a scenario's query
    // results for the next one.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Declared before the agent, so the instruments are still there while its thread is being
        // joined.
        fake::FakeInstruments scenario_lab({fake::supply()});
        LogCapture log(agent_log::channels().agentmqtt);
        // Ends with the loop body, so the next scenario starts with no transaction running and no
        // second agent is left on the same key.
        RunningAgent running(broker.port(), scenario_lab, now);
        ASSERT_TRUE(client.next());  // the first report: the agent is subscribed
        for (const auto& message : scenario.messages) client.publish(key, message);
        send_marker(client);
        EXPECT_EQ(results_until_marker(client), scenario.published);
        for (const auto& line : scenario.logged) EXPECT_THAT(log.lines(), Contains(line));
        // An exact count, so it also catches a refused query that was sent to the instrument all
        // the same.
        EXPECT_EQ(scenario_lab.count(fake::Call::Kind::query, "MEAS:VOLT?"), scenario.instrument_queries);
    }
}

TEST_F(AgentMqttTest, IntervalCountsFromTheFirstStartOfAnId) {
    MqttClient client(broker.port());
    client.subscribe(results);
    // Readings: start t, start other, start t again, the query.
    RunningAgent running(broker.port(), lab, clock({1'000'000, 1'001'000, 1'003'000, 1'005'000}));
    ASSERT_TRUE(client.next());
    client.publish(key, start_t);
    client.publish(key, R"({"commandType": "start", "transactionId": "other"})");
    client.publish(key, start_t);
    client.publish(key, query("\"t\""));
    // Counted from the first start of t: 1'005'000 - 1'000'000 = 5000 ms, so 5. Counting from its
    // second start at 1'003'000 would give 2.
    EXPECT_EQ(client.next(), R"({"userId": "u", "channel": 1, "data": "+1.250000E+01", "interval": 5, "tag": "query"})");
}

// Intervals come from a steady clock in whole elapsed seconds: a clock that seems to step back
// gives 0, never a negative interval.
TEST_F(AgentMqttTest, IntervalIsElapsedWholeSecondsOnTheSteadyClock) {
    MqttClient client(broker.port());
    client.subscribe(results);
    // Readings in ms: the start, a query 6.9 s later, one stepped back before the start.
    RunningAgent running(broker.port(), lab, clock({1'000'000, 1'006'900, 990'000}));
    ASSERT_TRUE(client.next());
    client.publish(key, start_t);
    client.publish(key, query("\"t\""));
    client.publish(key, query("\"t\""));
    // 1'006'900 - 1'000'000 = 6900 ms, cut down to 6 and not rounded to 7.
    EXPECT_EQ(client.next(), R"({"userId": "u", "channel": 1, "data": "+1.250000E+01", "interval": 6, "tag": "query"})");
    // The reading of 990'000 lies 10 s before the start, so the plain difference would be -10.
    EXPECT_EQ(client.next(), R"({"userId": "u", "channel": 1, "data": "+1.250000E+01", "interval": 0, "tag": "query"})");
}

// All the payloads go out in one run, and the marker's result afterwards proves that none of them
// ended the session.
TEST_F(AgentMqttTest, BadPayloadsAreAbandonedAndTheLoopGoesOn) {
    LogCapture log(agent_log::channels().agentmqtt);
    MqttClient client(broker.port());
    client.subscribe(results);
    RunningAgent running(broker.port(), lab, now);
    ASSERT_TRUE(client.next());
    // The order matters: the start with an array as its id comes before the write that uses the
    // same id. Two entries strain the parser by size: arrays nested 100'000 deep, and a serial
    // number of 16 << 20, that is 16'777'216, bytes.
    const std::vector<std::string> payloads = {
        "not json",
        "\xEF\xBB\xBF" + start_t,
        start_t + " " + start_t,
        // Would start a transaction if the NUL ended the text.
        R"({"commandType": "start", "transactionId": "T"})" + std::string(1, '\0') + " not JSON {{{",
        "[1, 2]",
        "{\"commandType\": \"start\", \"transactionId\": \"\xff\"}",
        std::string(100'000, '[') + std::string(100'000, ']'),
        R"({"commandType": "start", "transactionId": ["array"]})",
        R"({"commandType": ["start"], "transactionId": 1, "serialNumber": 2, "command": {}, "params": false})",
        R"({"commandType": "write", "transactionId": ["array"], "serialNumber": 1, "command": 2, "params": 3})",
        "{\"commandType\": \"x\", \"transactionId\": 1, \"serialNumber\": \"" + std::string(16 << 20, 'a') + "\"}",
    };
    for (const auto& payload : payloads) client.publish(key, payload);
    send_marker(client);
    EXPECT_EQ(results_until_marker(client), std::vector<std::string>{});
    const auto lines = log.lines();
    EXPECT_THAT(lines, Contains(HasSubstr("message abandoned: payload is not valid UTF-8")));
    EXPECT_THAT(lines, Contains(HasSubstr("message abandoned: byte-order mark")));
    // The JSON before the NUL is 46 bytes long, at offsets 0 to 45, so the NUL stands at 46.
    EXPECT_THAT(lines, Contains(HasSubstr("message abandoned: NUL byte at 46")));
    // Id T as the running transaction would mean that the text before the NUL had been taken as a
    // start.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("exec_transaction_id: T,"))));
    EXPECT_THAT(lines, Contains(HasSubstr("message abandoned: the message is not a JSON object")));
    EXPECT_THAT(lines, Contains(HasSubstr("message abandoned: a transaction id must be a text or a number")));
    // A command type that is not a text is not abandoned but warned about like an unrecognised
    // one, with its values in Python notation: False, and single quotes in the list.
    EXPECT_THAT(lines, Contains("WARNING - process_message - Illegal state. serial_number: 2 - command: {} - params: False - tag: ['start']"));
    // The abandoned start above left its id active, so this write passes the test and fails later.
    EXPECT_THAT(lines, Contains(HasSubstr("message abandoned: member 'command' is neither a text nor null")));
}

TEST_F(AgentMqttTest, ReportsWithoutInstrumentsCarryAnEmptyList) {
    // Done before the agent starts, so that its first report already finds no instruments.
    lab.set_instruments({});
    MqttClient client(broker.port());
    client.subscribe(results);
    RunningAgent running(broker.port(), lab, now, 100ms);
    EXPECT_EQ(client.next(), R"({"agentKey": "agent-key", "serialNumbers": [], "tag": "report"})");
    // The period of 100 ms brings the second report soon, and shows that an empty list does not
    // end the reporting.
    EXPECT_EQ(client.next(), R"({"agentKey": "agent-key", "serialNumbers": [], "tag": "report"})");
}

TEST_F(AgentMqttTest, StopDuringTheReportSleepEndsTheReports) {
    MqttClient client(broker.port());
    client.subscribe(results);
    // A period long enough that the stop surely lands in the first sleep.
    RunningAgent running(broker.port(), lab, now, 2s);
    ASSERT_TRUE(client.next());
    // A stop that was asked for makes run() return 0; the refused, unreachable and lost
    // connections below give another value.
    EXPECT_EQ(running.join(), 0);
    // The wait is longer than the 2 s period, so a second report would show up within it.
    EXPECT_FALSE(client.next(3s));
}

TEST_F(AgentMqttTest, BrokerRefusalPrintsItsCodeAndEndsRunWithTheReason) {
    // Return code 2 of an MQTT 3.1.1 CONNACK means that the client identifier was rejected.
    ScriptedBroker refusing({.connack_code = 2});
    auto agent = make_agent(options_for(refusing.port, lab));
    testing::internal::CaptureStdout();
    // Runs on the test's own thread, as the refusal itself must end run(); a call that did not
    // return would hang the test here.
    const int rc = agent->run();
    agent->stop();  // the report thread started all the same
    EXPECT_NE(rc, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rc: 2\n");
    EXPECT_EQ(agent->end_cause().kind, LinkEnd::Kind::refused);
    EXPECT_EQ(agent->end_cause().code, 2);
    EXPECT_EQ(agent->end_cause().reason, "the MQTT broker 127.0.0.1:" + std::to_string(refusing.port) +
                                             " refused the connection (return code 2: client identifier rejected)");
}

TEST_F(AgentMqttTest, ARefusedSubscriptionIsAnErrorAndEndsTheSession) {
    // 0x80 is the failure code of an MQTT 3.1.1 SUBACK; it appears as 128 in the records below.
    ScriptedBroker refusing_subscription({.suback_code = 0x80});
    LogCapture log(agent_log::channels().agentmqtt);
    auto agent = make_agent(options_for(refusing_subscription.port, lab));
    EXPECT_NE(agent->run(), 0);
    agent->stop();
    EXPECT_EQ(agent->end_cause().kind, LinkEnd::Kind::subscription_refused);
    EXPECT_THAT(log.lines(), Contains("DEBUG - on_subscribe - Subscribed: 1 [128]"));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - on_subscribe - Error occurred. the MQTT broker 127.0.0.1:" +
                                                std::to_string(refusing_subscription.port) +
                                                " refused the subscription to the agent key 'agent-key' (granted [128])")));
}

TEST_F(AgentMqttTest, UnreachableBrokerEndsRunAtOnceWithoutAnAcknowledgement) {
    // Nothing listens on this port, so the connection attempt is turned down at once and needs no
    // timeout.
    const int port = free_loopback_port();
    auto agent = make_agent(options_for(port, lab));
    testing::internal::CaptureStdout();
    EXPECT_NE(agent->run(), 0);
    // The "rc:" line belongs to a broker's answer, as in the refusal test; here no broker
    // answered.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(agent->end_cause().kind, LinkEnd::Kind::unreachable);
    EXPECT_EQ(agent->end_cause().reason,
              "cannot connect to the MQTT broker 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(AgentMqttTest, ABrokerGoneMidTransactionEndsRunAndANewSessionConnectsAgain) {
    {
        MqttClient client(broker.port());
        client.subscribe(results);
        RunningAgent running(broker.port(), lab, now);
        ASSERT_TRUE(client.next());
        client.publish(key, start_t);
        // The start just sent may or may not have reached the agent by now; run() must end either
        // way.
        broker.kill();
        // Joins the thread directly, not through running.join(), which would call stop() first and
        // hide a run() that does not end by itself.
        running.network.join();
        EXPECT_NE(running.result, 0);
        // Which of the two kinds is reported depends on how the broken connection shows itself, so
        // both are accepted.
        EXPECT_TRUE(running.agent->end_cause().kind == LinkEnd::Kind::closed ||
                    running.agent->end_cause().kind == LinkEnd::Kind::lost);
    }
    broker.start();
    MqttClient client(broker.port());
    client.subscribe(results);
    RunningAgent again(broker.port(), lab, now);
    // The first report is enough to prove that the new session connected and subscribed.
    EXPECT_TRUE(client.next());
}

// Opens once; waits are bounded so a fault fails the test instead of hanging it.
class Gate {
public:
    // The gate stays open, so a wait that begins after this call returns at once.
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    // Returns false when the deadline passes with the gate still closed. The predicate covers a
    // gate opened before the wait as well as a spurious wake-up.
    bool wait(std::chrono::seconds deadline = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// The reply to `command` waits until the test has done its part.
fake::Instrument holding_back(const std::string& command, Gate& reached, Gate& released) {
    fake::Instrument instrument = fake::supply();
    // The command is copied, as the callback outlives this call. The gates are held by reference
    // and must exist for as long as an agent may query the instrument.
    instrument.before_reply = [&, command](const std::string& text) {
        if (text != command) return;
        reached.open();
        // Runs on the thread that queries the instrument and holds it until the test opens the
        // gate; after 30 s the reply goes out regardless.
        released.wait();
    };
    return instrument;
}

// Commands published at once reach the agent as a burst, read on without a wait in between:
// every write reaches the instrument in order, a query among them is answered, and each
// command's records are in the log.
TEST_F(AgentMqttTest, ABurstOfCommandsIsTakenWholeAndInOrder) {
    LogCapture log(agent_log::channels().agentvisa);
    MqttClient client(broker.port());
    client.subscribe(results);
    RunningAgent running(broker.port(), lab, now);
    ASSERT_TRUE(client.next());
    const auto write = [](int n) {
        return R"({"commandType": "write", "transactionId": "t", "serialNumber": "SN000123", "command": "VOLT", "params": ")" +
               std::to_string(n) + R"("})";
    };
    constexpr int writes = 300;
    client.publish(key, start_t);
    for (int n = 0; n < writes; ++n) {
        client.publish(key, write(n));
        // Falls after the write of 150, so more writes wait behind the query and must not overtake
        // it or get lost.
        if (n == writes / 2) client.publish(key, query("\"t\""));
    }
    send_marker(client);
    EXPECT_EQ(results_until_marker(client), std::vector<std::string>{volt_result});

    std::vector<std::string> written;
    std::vector<std::string> expected;
    for (const fake::Call& call : lab.calls())
        if (call.kind == fake::Call::Kind::write && call.text.starts_with("VOLT")) written.push_back(call.text);
    for (int n = 0; n < writes; ++n) expected.push_back("VOLT " + std::to_string(n));
    EXPECT_EQ(written, expected);
    std::vector<std::string> logged;
    for (const std::string& line : log.lines())
        if (line.starts_with("INFO - execute_write_command - Execute command.")) logged.push_back(line);
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(writes) + 1);  // and the marker's write
    // Index 299 holds the last write of the burst, VOLT 299; index 300 is the marker's.
    EXPECT_EQ(logged[writes - 1], "INFO - execute_write_command - Execute command. serial_number: SN000123 - command: VOLT " +
                                      std::to_string(writes - 1) + ".");
}

TEST_F(AgentMqttTest, AStopLosesNotTheResultOfTheCommandUnderWay) {
    Gate reached, released;
    lab.set_instruments({holding_back("MEAS:VOLT?", reached, released)});
    MqttClient client(broker.port());
    client.subscribe(results);
    RunningAgent running(broker.port(), lab, now);
    ASSERT_TRUE(client.next());
    client.publish(key, start_t);
    client.publish(key, query("\"t\""));
    // The instrument has been asked and its reply is held back, so the stop below surely lands in
    // the middle of the command.
    ASSERT_TRUE(reached.wait());
    // Calls stop() alone: join() here would wait for the network thread, which is itself waiting
    // for the gate opened next.
    running.agent->stop();
    released.open();
    EXPECT_EQ(running.join(), 0);
    EXPECT_EQ(client.next(), volt_result);
}

TEST_F(AgentMqttTest, AStopLosesNotTheReportBeingCollected) {
    Gate reached, released;
    // Holds back the identification query that the agent uses to collect serial numbers for a
    // report.
    lab.set_instruments({holding_back("*IDN?", reached, released)});
    MqttClient client(broker.port());
    client.subscribe(results);
    RunningAgent running(broker.port(), lab, now);
    ASSERT_TRUE(reached.wait());  // the first report's collection
    running.agent->stop();
    released.open();
    EXPECT_EQ(running.join(), 0);
    // The report held up by the stop is still published, complete with its serial number, and no
    // other follows it.
    EXPECT_EQ(client.next(), R"({"agentKey": "agent-key", "serialNumbers": ["SN000123"], "tag": "report"})");
    EXPECT_FALSE(client.next(1s));
}

TEST_F(AgentMqttTest, ARetainedCommandIsProcessedWhenTheSubscriptionTakesEffect) {
    MqttClient client(broker.port());
    client.subscribe(results);
    // The last argument makes the message retained: the broker keeps it and hands it to the agent
    // when it subscribes, although it was sent before the agent existed. As a write_with_time it
    // needs no start.
    client.publish(key, R"({"commandType": "write_with_time", "transactionId": 1, "serialNumber": "SN000123", "command": "RETAINED", "params": ""})", true);
    RunningAgent running(broker.port(), lab, now);
    ASSERT_TRUE(client.next());
    send_marker(client);
    // The results do not matter here; reading up to the marker only waits until the commands
    // before it are done.
    results_until_marker(client);
    EXPECT_EQ(lab.count(fake::Call::Kind::write, "RETAINED"), 1u);
}

}  // namespace
