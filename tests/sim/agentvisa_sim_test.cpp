// The registry over the built-in backend against bench instruments: the simulator's faults reach
// it as a timeout, an empty identity, a short identity and a lost connection; a serial
// instrument answers only at its own speed; the shipped bench answers the agent.
#include "agentV2/agentvisa.h"
#include "agentV2/log.h"
#include "sim/served_instrument.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

class AgentOverSimulator : public testing::Test {
protected:
    // Serves the bench and opens a registry that sees its instruments and nothing of this machine.
    void serve(const std::string& bench) {
        std::string names;
        for (const sim::InstrumentModel& model : sim::parse_bench(bench).instruments) {
            served.emplace_back(model);
            names += served.back().resource_name() + "\n";
        }
        write_file(dir / "resources", names);
        visa::builtin::Options options;
        options.sysfs_root = dir / "sys";
        options.dev_root = dir / "dev";
        // The agent's own reply deadline: a starved machine still answers well within it. The
        // silent attempts at a wrong speed wait it out, which is the price of that margin.
        options.timeout = 2s;
        options.resources_file = dir / "resources";
        registry = std::make_unique<AgentVisa>([options] { return visa::builtin::open_resource_manager(options); });
    }

    const std::string& name_of(std::size_t instrument) const { return served.at(instrument).resource_name(); }

    TempDir dir;
    std::vector<sim::ServedInstrument> served;
    LogCapture log{agent_log::channels().agentvisa};
    std::unique_ptr<AgentVisa> registry;  // destroyed first, closing its sessions
};

TEST_F(AgentOverSimulator, FaultsReachTheRegistryAsItExpects) {
    serve(R"({"instruments": [
        {"name": "supply", "transport": "serial", "identity": "ORVANTA,PSU-30,PSU0001,1.0",
         "commands": {"MEAS:VOLT?": {"fault": "no_reply"}}},
        {"name": "mute", "transport": "vxi11", "identity": "ORVANTA,DMM-100,DMM0002,1.0", "fault": "empty_reply"},
        {"name": "short", "transport": "hislip", "identity": "ORVANTA,SCOPE-4,SCP0001,1.0", "fault": "short_identity"},
        {"name": "dmm", "transport": "vxi11", "identity": "ORVANTA,DMM-100,DMM0001,1.0",
         "commands": {"BYE?": {"fault": "drop"}}}]})");

    EXPECT_THAT(registry->collect_resources(), ElementsAre("PSU0001", "DMM0001"));
    const std::vector<std::string> lines = log.lines();
    const std::string retry = "WARNING - open_resource - Retry with band rate: ";
    const std::string refused = ", VisaIOError: VI_ERROR_NSUP_ATTR (-1073807331): a baud rate (";
    const std::string not_found = ": VisaIOError: VI_ERROR_RSRC_NFOUND (-1073807343):";
    const auto warnings_for = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.starts_with("WARNING - open_resource - Can not open resource: " + name + ",")) found.push_back(line);
        return found;
    };
    const auto refusal = [&](const std::string& name, const char* speed) {
        return "WARNING - open_resource - Can not open resource: " + name + refused + speed +
               ") applies to serial resources only.";
    };
    // An empty identity fails its attempt without a word, a short one with a warning; a LAN
    // resource then refuses both speeds, and counts as not found.
    EXPECT_THAT(warnings_for(name_of(1)), ElementsAre(refusal(name_of(1), "9600"), refusal(name_of(1), "19200")));
    EXPECT_THAT(warnings_for(name_of(2)),
                ElementsAre("WARNING - open_resource - Can not open resource: " + name_of(2) +
                                ", ValueError: identity reply has fewer than three fields: 'ORVANTA,SCOPE-4\\n'.",
                            refusal(name_of(2), "9600"), refusal(name_of(2), "19200")));
    for (const std::string& name : {name_of(1), name_of(2)})
        EXPECT_THAT(lines, Contains("ERROR - open_resource_quiet - Error occurred. open resource failed. " + name +
                                    not_found + " Insufficient location information or the requested device or "
                                                "resource is not present in the system."));
    EXPECT_THAT(lines, Contains(retry + "9600"));
    EXPECT_THAT(lines, Contains(retry + "19200"));
    EXPECT_THAT(registry->find_connected_resources_list(),
                ElementsAre(ResourceInfo{"ORVANTA", "PSU-30", "PSU0001"}, ResourceInfo{"ORVANTA", "DMM-100", "DMM0001"}));

    log.clear();
    EXPECT_EQ(registry->execute_query_command("PSU0001", "MEAS:VOLT?"), std::nullopt);
    EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - execute_query_command - Error occurred. execute query "
                                                "command failed: serial_number: PSU0001 - command: MEAS:VOLT?. "
                                                "VisaIOError: VI_ERROR_TMO")));
    EXPECT_EQ(registry->execute_query_command("DMM0001", "BYE?"), std::nullopt);
    EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - execute_query_command - Error occurred. execute query "
                                                "command failed: serial_number: DMM0001 - command: BYE?. VisaIOError:")));
    EXPECT_EQ(registry->execute_query_command("PSU0001", "*IDN?"), "ORVANTA,PSU-30,PSU0001,1.0\n");
}

TEST_F(AgentOverSimulator, SerialInstrumentsAnswerOnlyAtTheirSpeed) {
    serve(R"({"instruments": [
        {"name": "slow", "transport": "serial", "baud": 9600, "identity": "ORVANTA,PSU-30,PSU0001,1.0"},
        {"name": "fast", "transport": "serial", "baud": 19200, "identity": "ORVANTA,PSU-60,PSU0002,1.0"}]})");

    // The second answers only at its third attempt, 4 s into its probe: the first report goes
    // without it, and once it has answered, collections wait for it.
    EXPECT_THAT(registry->collect_resources(), ElementsAre("PSU0001"));
    std::vector<std::string> collected;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((collected = registry->collect_resources()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_THAT(collected, ElementsAre("PSU0001", "PSU0002"));

    const std::string timed_out = "WARNING - open_resource - Can not open resource: " + name_of(1) +
                                  ", VisaIOError: VI_ERROR_TMO";
    std::vector<std::string> fast_lines;
    for (const std::string& line : log.lines())
        if ((line.starts_with("WARNING") || line.starts_with("INFO")) && line.find(name_of(0)) == std::string::npos)
            fast_lines.push_back(line);
    // Opened only at 19200, after two silent attempts; its records stand together.
    fast_lines.resize(std::min<std::size_t>(fast_lines.size(), 5));
    EXPECT_THAT(fast_lines, ElementsAre(HasSubstr(timed_out), "WARNING - open_resource - Retry with band rate: 9600",
                                        HasSubstr(timed_out), "WARNING - open_resource - Retry with band rate: 19200",
                                        "INFO - open_resource - Open resource succeed: " + name_of(1) + "."));
}

TEST_F(AgentOverSimulator, ALateReplyOnASerialLineNeverAnswersAnotherQuery) {
    serve(R"({"instruments": [
        {"name": "supply", "transport": "serial", "identity": "ORVANTA,PSU-30,PSU0001,1.0",
         "commands": {"VS4500?": {"reply": "PSU-VS4500", "delay_ms": 4500},
                      "M150?": {"reply": "PSU-M150", "delay_ms": 150},
                      "FAST?": "PSU-FAST"}}]})");
    const std::map<std::string, std::string> own_reply{
        {"VS4500?", "PSU-VS4500\n"}, {"M150?", "PSU-M150\n"}, {"FAST?", "PSU-FAST\n"}};
    int wrong = 0, answered = 0;
    for (int round = 0; round < 6; ++round) {
        for (const auto* command : {"VS4500?", "M150?", "FAST?"}) {
            const std::optional<std::string> reply = registry->execute_query_command("PSU0001", command);
            if (!reply) continue;
            ++answered;
            if (*reply != own_reply.at(command)) {
                ++wrong;
                ADD_FAILURE() << command << " answered " << *reply;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(answered, 6) << "the line is back in step after each late reply";
    // Said once each way, not with every query that fails meanwhile.
    const std::vector<std::string> lines = log.lines();
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("WARNING - execute_query_command - Resource out of step."), 6);
    EXPECT_EQ(count("INFO - execute_query_command - Resource back in step."), 6);
}

TEST_F(AgentOverSimulator, AnInstrumentSwitchedOffAndOnInATransactionIsFoundAndOpenedAgain) {
    serve(R"({"instruments": [
        {"name": "dmm", "transport": "vxi11", "identity": "ORVANTA,DMM-100,DMM0001,1.0",
         "commands": {"MEAS:VOLT:DC?": "+1.250000E+00"}},
        {"name": "supply", "transport": "serial", "identity": "ORVANTA,PSU-30,PSU0001,1.0",
         "commands": {"VOLT?": "+5.000000E+00", "BYE?": {"fault": "drop"}}}]})");
    const auto query_dmm = [&] { return registry->execute_query_command("DMM0001", "MEAS:VOLT:DC?"); };
    EXPECT_EQ(query_dmm(), "+1.250000E+00\n");
    EXPECT_EQ(registry->execute_query_command("PSU0001", "VOLT?"), "+5.000000E+00\n");
    EXPECT_THAT(registry->collect_resources(), ElementsAre("DMM0001", "PSU0001"));

    // Off: the command that meets it fails, and it leaves the report.
    sim::InstrumentModel dmm = served.front().model();
    dmm.port = served.front().port();  // the same resource name when it is back
    const std::string dmm_name = name_of(0);
    served.erase(served.begin());
    log.clear();
    EXPECT_EQ(query_dmm(), std::nullopt);
    EXPECT_THAT(log.lines(), Contains(HasSubstr("VI_ERROR_CONN_LOST")));
    EXPECT_THAT(log.lines(), Contains("WARNING - forget_lost_resource - Connection lost, removed from "
                                      "connected_resources cache. serial_number: DMM0001 - resource_name: " +
                                      dmm_name + ". The next command opens it again."));
    // A serial line whose device went away counts the same.
    EXPECT_EQ(registry->execute_query_command("PSU0001", "BYE?"), std::nullopt);
    EXPECT_THAT(registry->collect_resources(), testing::IsEmpty());

    // On again: a collection soon reports it (one waits only so long for a resource that was
    // lost, and a busy machine may need more), and the next command opens it again.
    served.emplace(served.begin(), dmm);
    std::vector<std::string> collected;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((collected = registry->collect_resources()).empty() && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_THAT(collected, ElementsAre("DMM0001"));
    EXPECT_EQ(query_dmm(), "+1.250000E+00\n");
    EXPECT_EQ(query_dmm(), "+1.250000E+00\n");
}

TEST_F(AgentOverSimulator, TheShippedBenchAnswersTheAgent) {
    serve(read_file(ORVANTA_DEFAULT_BENCH));
    EXPECT_THAT(registry->collect_resources(),
                ElementsAre("DMM0001", "PSU0001", "SCP0001", "SRC0001", "CNT0001"));

    const std::string number = R"([+-][0-9]\.[0-9]{6}E[+-][0-9]{2})" "\n";
    const std::optional<std::string> dc = registry->execute_query_command("DMM0001", "MEAS:VOLT:DC?");
    ASSERT_THAT(dc, testing::Optional(testing::MatchesRegex(number)));
    EXPECT_NEAR(std::strtod(dc->c_str(), nullptr), 1.25, 0.001);

    EXPECT_TRUE(registry->execute_write_command("PSU0001", "VOLT 12.5"));
    EXPECT_TRUE(registry->execute_write_command("PSU0001", "OUTP ON"));
    const std::optional<std::string> supply = registry->execute_query_command("PSU0001", "MEAS:VOLT?");
    ASSERT_THAT(supply, testing::Optional(testing::MatchesRegex(number)));
    EXPECT_NEAR(std::strtod(supply->c_str(), nullptr), 12.5, 0.01);

    EXPECT_TRUE(registry->execute_write_command("SCP0001", "TIM:SCAL 2e-6"));
    EXPECT_EQ(registry->execute_query_command("SCP0001", "TIM:SCAL?"), "+2.000000E-06\n");
    EXPECT_EQ(registry->execute_query_command("SRC0001", "FREQ?"), "+1.000000E+03\n");
    const std::optional<std::string> frequency = registry->execute_query_command("CNT0001", "MEAS:FREQ?");
    ASSERT_THAT(frequency, testing::Optional(testing::MatchesRegex(number)));
    EXPECT_NEAR(std::strtod(frequency->c_str(), nullptr), 1e7, 2);
    registry->close_connected_resources();
}

}  // namespace
