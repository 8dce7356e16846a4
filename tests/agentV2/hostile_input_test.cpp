// What a peer that may publish on the agent-key topic, or an instrument, can do to the log file:
// through a real broker, read back from the real file.
#include "agentV2/agentmqtt.h"
#include "agentV2/log.h"
#include "support/broker.h"
#include "support/fake_instruments.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string results = "resultTestTopic";
const std::string forged_record = "2026-01-01 00:00:00,000 - agentmqtt - INFO - process_message - Execution start.";

std::filesystem::path log_file() { return agent_log::log_directory() / agent_log::file_name; }

std::uintmax_t log_size() {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(log_file(), ignored);
    return ignored ? 0 : size;
}

// Lines of the log file written after `offset`.
std::vector<std::string> log_lines_from(std::uintmax_t offset) {
    std::istringstream text(read_file(log_file()).substr(offset));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// Test programs run in parallel and share the log file: each run marks its own texts.
std::string unique(const std::string& name) { return name + "-" + std::to_string(std::random_device{}()); }

// Every line is one whole record: the fixed fields, and no control character anywhere.
void expect_one_record_per_line(const std::vector<std::string>& lines) {
    static const std::regex head(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (agentvisa|agentmqtt) - (DEBUG|INFO|WARNING|ERROR) - \w+ - )");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_search(line.substr(0, 100), head, std::regex_constants::match_continuous))
            << "not a record: " << line.substr(0, 200);
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << "control byte " << int(byte) << " in " << line.substr(0, 200);
        }
    }
}

class HostileInputTest : public testing::Test {
protected:
    void start_agent(std::vector<fake::Instrument> instruments) {
        lab.set_instruments(std::move(instruments));
        AgentMqtt::Options options;
        options.broker.port = broker.port();
        options.resource_manager = lab.factory();
        agent = std::make_shared<AgentMqtt>(key, "127.0.0.1", key, results, options);
        network = std::thread([this] { agent->run(); });
        client.subscribe(results);
        ASSERT_TRUE(client.next(60s));  // the first report: the agent is subscribed
    }
    void TearDown() override {
        if (agent) agent->stop();
        if (network.joinable()) network.join();
    }

    // A query whose result says that everything before it was processed.
    void expect_answered(const std::string& user_id) {
        client.publish(key, R"({"commandType": "start", "transactionId": "m"})");
        client.publish(key, R"({"commandType": "query", "transactionId": "m", "serialNumber": "", "command": "X?", "params": null, "userId": ")" +
                                user_id + R"(", "channel": 0})");
        for (auto payload = client.next(120s); payload; payload = client.next(120s)) {
            if (payload->find("\"userId\": \"" + user_id + "\"") != std::string::npos) return;
        }
        FAIL() << "no result for " << user_id;
    }

    const std::string key = unique("hostile");
    Broker broker;
    fake::FakeInstruments lab;
    MqttClient client{broker.port()};
    std::shared_ptr<AgentMqtt> agent;
    std::thread network;
};

struct HostileText {
    std::string json;     // as it stands in a JSON text
    std::string escaped;  // as the log must show it
};

TEST_F(HostileInputTest, OutsideTextCannotBreakOrForgeARecord) {
    const std::string serial = unique("SN");
    fake::Instrument instrument;
    instrument.resource_name = "USB0::0x1::0x2::" + serial + "\x1b[2J::INSTR";
    instrument.identity = "ACME\r\nfake record,PS\x1b[31m1," + serial + ",1.0\n";
    instrument.replies = {{"LINES? \x1b]0;title\x07", "line 1\nline 2\x07\x7f\n"}};
    const auto offset = log_size();
    start_agent({instrument});

    const std::vector<HostileText> texts = {
        {R"(nonsense\n)" + forged_record, R"(nonsense\n)" + forged_record},
        {R"(\r\u001b[31mred\u0007\u007f)", R"(\r\x1b[31mred\x07\x7f)"},
        {R"(a\u2028b\u2029c\t\u0000)", R"(a\u2028b\u2029c\t\x00)"},
        {R"(µ 😀 \\ 'quoted' \"x\")", R"(µ 😀 \ 'quoted' "x")"},
    };
    // The raw payload of a message that is not JSON, logged before it is parsed.
    client.publish(key, "nonsense\n" + forged_record);
    for (const auto& text : texts) {
        client.publish(key, R"({"commandType": "unknown", "transactionId": 1, "serialNumber": ")" + text.json +
                                R"(", "command": "c", "params": null})");
    }
    client.publish(key, R"({"commandType": "start", "transactionId": "t"})");
    client.publish(key, R"({"commandType": "query", "transactionId": "t", "serialNumber": ")" + serial +
                            R"(", "command": "LINES?", "params": "\u001b]0;title\u0007", "userId": "u\n", "channel": 1})");
    expect_answered(unique("done"));

    const auto lines = log_lines_from(offset);
    expect_one_record_per_line(lines);
    auto logged = [&](const std::string& part) { EXPECT_THAT(lines, testing::Contains(HasSubstr(part))); };
    logged("DEBUG - process_message - message received. message: nonsense\\n" + forged_record + ".");
    for (const auto& text : texts) logged("Illegal state. serial_number: " + text.escaped + " - command: c");
    logged("Open resource succeed: USB0::0x1::0x2::" + serial + "\\x1b[2J::INSTR.");
    logged("'maker': 'ACME\\r\\nfake record', 'model': 'PS\\x1b[31m1'");
    logged("command: LINES? \\x1b]0;title\\x07 - command_type: query - query_result: line 1\\nline 2\\x07\\x7f\\n.");
    logged("Send Message: {'userId': 'u\\n', 'channel': 1, 'data': 'line 1\\nline 2\\x07\\x7f'");
}

// A peer may send what MQTT allows. The log keeps a bounded copy; the message itself is
// processed whole, and later ones are answered.
TEST_F(HostileInputTest, HugeOutsideTextCostsTheLogABoundedCopy) {
    start_agent({});
    constexpr std::size_t huge = 16 << 20;
    const std::string id(huge, 'i');
    auto offset = log_size();

    client.publish(key, std::string(huge, '{'));  // garbage
    client.publish(key, R"({"commandType": "start", "transactionId": ")" + id + "\"}");
    // Refused while the huge id is active: each refusal names it.
    for (int i = 0; i < 20; ++i)
        client.publish(key, R"({"commandType": "write", "transactionId": "x", "serialNumber": "s", "command": "c", "params": null})");
    // An echo of a huge value.
    client.publish(key, R"({"commandType": "query", "transactionId": ")" + id +
                            R"(", "serialNumber": "", "command": "X?", "params": null, "userId": ")" + id + R"(", "channel": 7})");
    std::optional<std::string> echoed;
    while ((echoed = client.next(120s)) && echoed->find("\"channel\": 7") == std::string::npos) {}
    ASSERT_TRUE(echoed);
    EXPECT_GT(echoed->size(), huge);  // the whole id came back
    expect_answered(unique("after"));

    const auto lines = log_lines_from(offset);
    expect_one_record_per_line(lines);
    std::size_t longest = 0;
    for (const auto& line : lines) longest = std::max(longest, line.size());
    EXPECT_LE(longest, json::max_logged_bytes + 200);
    EXPECT_LE(log_size() - offset, 40 * (json::max_logged_bytes + 200));
    const std::string marker = "\xE2\x80\xA6 (16777216 bytes)";
    EXPECT_THAT(lines, testing::Contains(HasSubstr("message received. message: {{{{")));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("exec_transaction_id: iiii")));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("iiii" + marker + ", command transaction_id: x")));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("iiii'" + marker + ", 'channel': 7, 'data': None")));
}

}  // namespace
