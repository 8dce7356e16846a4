// Bench files: what a complete one describes, what a wrong one is told, and the shipped default.
#include "sim/bench.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// One bench text sets the optional members on different instruments, and the parsed values are
// then read by index, so the order of the instruments in the text is part of the test: psu is 0
// and dmm2 is 5.
TEST(Bench, ReadsEveryMember) {
    const sim::Bench bench = sim::parse_bench(R"({"instruments": [
        {"name": "psu", "transport": "serial", "baud": 19200, "identity": "ACME,PS-1,A1,1.0",
         "fault": "short_identity", "delay_ms": 20,
         "commands": {"meas:volt?": {"from": "volt", "value": 1.5, "noise": 0.01, "delay_ms": 5},
                      "SYST:ERR?": "0,ok", "CAL?": {"reply": "1", "fault": "no_reply"}, "RST": {"fault": "drop"}}},
        {"name": "dmm", "transport": "vxi11", "port": 5025, "identity": "ACME,DM-1,B2,1.0"},
        {"name": "scope", "transport": "hislip", "identity": "ACME,SC-1,C3,1.0"},
        {"name": "counter", "transport": "socket", "identity": "ACME,CT-1,D4,1.0"},
        {"name": "source", "transport": "vxi11", "device": "gpib0_7", "identity": "ACME,SR-1,E5,1.0"},
        {"name": "dmm2", "transport": "vxi11", "identity": "ACME,DM-1,F6,1.0"}]})");
    // This has to be fatal: the lines below index up to 5, which would read past the end of a
    // shorter vector.
    ASSERT_EQ(bench.instruments.size(), 6u);
    const sim::InstrumentModel& psu = bench.instruments[0];
    EXPECT_EQ(psu.name, "psu");
    EXPECT_EQ(psu.transport, sim::Transport::serial);
    EXPECT_EQ(psu.baud, 19200u);
    EXPECT_EQ(psu.identity, "ACME,PS-1,A1,1.0");
    EXPECT_EQ(psu.fault, sim::Fault::short_identity);
    EXPECT_EQ(psu.delay, 20ms);
    ASSERT_THAT(psu.commands, testing::SizeIs(4));
    // The bench spells this command "meas:volt?" and its source "volt". Both come back in upper
    // case, so a lookup in the parsed map needs the upper-case header; at() throws for any other
    // spelling.
    const sim::CommandModel& meas = psu.commands.at("MEAS:VOLT?");
    EXPECT_EQ(meas.from, "VOLT");
    EXPECT_EQ(meas.value, 1.5);
    EXPECT_EQ(meas.noise, 0.01);
    EXPECT_EQ(meas.delay, 5ms);
    // A computed answer leaves the fixed reply unset rather than empty, which keeps the two kinds
    // of command apart.
    EXPECT_EQ(meas.reply, std::nullopt);
    // A bare string in place of an object is short for a command with only a "reply".
    EXPECT_EQ(psu.commands.at("SYST:ERR?").reply, "0,ok");
    // This command has a reply and a fault together, which the parser accepts; a "value" beside a
    // "reply" is refused, as the next test shows.
    EXPECT_EQ(psu.commands.at("CAL?").fault, sim::Fault::no_reply);
    EXPECT_EQ(psu.commands.at("RST").fault, sim::Fault::drop);
    EXPECT_EQ(bench.instruments[1].transport, sim::Transport::vxi11);
    EXPECT_EQ(bench.instruments[1].port, 5025);
    EXPECT_EQ(bench.instruments[1].baud, 9600u);  // unused off serial lines
    // Device names as a LAN box gives them, in bench order, unless the bench names one.
    EXPECT_EQ(bench.instruments[1].device, "inst0");
    // The default number is the position among the vxi11 instruments alone. The hislip and socket
    // entries between them take none, but the one with its own name still uses up its place:
    // inst0, gpib0_7 (in place of inst1), inst2.
    EXPECT_EQ(bench.instruments[4].device, "gpib0_7");
    EXPECT_EQ(bench.instruments[5].device, "inst2");
    EXPECT_EQ(bench.instruments[2].transport, sim::Transport::hislip);
    // Port 0 means that the bench gave none.
    EXPECT_EQ(bench.instruments[2].port, 0);
    EXPECT_EQ(bench.instruments[3].transport, sim::Transport::socket);
}

// A bench that must be refused has to throw sim::BenchError with a message that leads its writer
// to the spot: the instrument by name, or by its position from 1 while the name is missing, then
// the member or command.
TEST(Bench, RefusalsNameTheInstrumentAndTheProblem) {
    // The text stops after a comma inside the instrument's object, so that a case supplies only
    // the members under test. The instrument is serial on purpose: "port" and "device" are refused
    // on it, while "baud" is checked for its value.
    const std::string head = R"({"instruments": [{"name": "psu", "transport": "serial", "identity": "A,B,C", )";
    // Closes the object, the array and the bench. With "baud": 9601 the result is the psu with
    // that one extra member, valid JSON whose only problem is the speed.
    const auto with = [&](const std::string& members) { return head + members + "}]}"; };
    struct Case {
        std::string text;
        const char* message;
    };
    // The cases go from the shape of the whole text to members, commands and clashes between two
    // instruments. A command without a question mark is a write, so it may not have a reply. In
    // the last case INST0 collides with the inst0 that the first instrument got by default, so
    // device names are compared without regard to case and against defaults too.
    const Case cases[] = {
        {"{", "not JSON"},
        {"[]", "the bench: expected a JSON object"},
        {R"({"instruments": []})", "\"instruments\" must be a non-empty array"},
        {R"({"instrument": []})", "the bench: unknown member \"instrument\""},
        {R"({"instruments": [{"transport": "serial"}]})", "instrument 1: \"name\" is missing"},
        {R"({"instruments": [{"name": "x", "identity": "A,B,C"}]})", "instrument \"x\": \"transport\" is missing"},
        {R"({"instruments": [{"name": "x", "transport": "gpib", "identity": "A"}]})",
         "instrument \"x\", transport: unknown transport \"gpib\""},
        {R"({"instruments": [{"name": "x", "transport": "socket"}]})", "instrument \"x\": \"identity\" is missing"},
        {with(R"("nosie": 1)"), "instrument \"psu\": unknown member \"nosie\""},
        {with(R"("baud": 9601)"), "instrument \"psu\", baud: not a standard baud rate"},
        {with(R"("baud": "9600")"), "instrument \"psu\", baud: expected a whole number"},
        {with(R"("port": 5025)"), "\"port\" applies to vxi11, hislip and socket instruments only"},
        {with(R"("fault": "slow")"), "instrument \"psu\", fault: unknown fault \"slow\""},
        {with(R"("delay_ms": -1)"), "instrument \"psu\", delay_ms: expected a whole number from 0 to 600000"},
        {with(R"("delay_ms": 1.5)"), "delay_ms: expected a whole number"},
        {with(R"("commands": {"MEAS?": {"value": "1"}})"), "command \"MEAS?\", value: expected a number"},
        {with(R"("commands": {"MEAS?": {}})"), "command \"MEAS?\": give a \"reply\", a \"value\", a \"from\" or a \"fault\""},
        {with(R"("commands": {"MEAS?": {"reply": "1", "value": 1}})"), "\"reply\" is a fixed text"},
        {with(R"("commands": {"MEAS?": {"noise": 1, "fault": "drop"}})"), "\"noise\" needs a \"value\" or \"from\""},
        {with(R"("commands": {"MEAS?": {"value": 1, "noise": -1}})"), "noise: expected an amplitude of 0 or more"},
        {with(R"("commands": {"MEAS?": {"fault": "short_identity"}})"), "short_identity applies to *IDN? only"},
        {with(R"("commands": {"MEAS? 1": "1"})"), "a command is its header alone"},
        {with(R"("commands": {"MEAS?": "1", "meas?": "2"})"), "command \"meas?\": given twice"},
        {with(R"("commands": {"VOLT": "1"})"), "command \"VOLT\": a write never replies"},
        {with(R"("commands": {"VOLT": {"value": 1}})"), "only \"fault\" and \"delay_ms\" apply"},
        {with(R"("commands": {"VOLT": {"fault": "no_reply"}})"), "of the faults only drop applies"},
        {with(R"("commands": {"*IDN?": {"reply": "A,B,C"}})"), "the identity's reply is the instrument's \"identity\""},
        {R"({"instruments": [{"name": "x", "transport": "socket", "identity": "A"},
                             {"name": "x", "transport": "socket", "identity": "B"}]})",
         "instrument \"x\": the name is given twice"},
        {R"({"instruments": [{"name": "x", "transport": "socket", "identity": "A", "port": 7000},
                             {"name": "y", "transport": "vxi11", "identity": "B", "port": 7000}]})",
         "instrument \"y\": port 7000 is already another instrument's"},
        {with(R"("device": "inst1")"), "instrument \"psu\": \"device\" applies to vxi11 instruments only"},
        {R"({"instruments": [{"name": "x", "transport": "vxi11", "identity": "A", "device": "hislip0"}]})",
         "instrument \"x\", device: expected a device name of letters, digits and _, such as inst1"},
        {R"({"instruments": [{"name": "x", "transport": "vxi11", "identity": "A", "device": "inst 1"}]})",
         "instrument \"x\", device: expected a device name"},
        {R"({"instruments": [{"name": "x", "transport": "vxi11", "identity": "A"},
                             {"name": "y", "transport": "vxi11", "identity": "B", "device": "INST0"}]})",
         "instrument \"y\": device INST0 is already another instrument's"},
    };
    for (const Case& c : cases) {
        // The cases share the assertions below, so the bench text is what tells a reader which one
        // failed.
        SCOPED_TRACE(c.text);
        try {
            sim::parse_bench(c.text);
            // Reached only if the parser did not throw. An exception of another type is not caught
            // here and ends the test at that case.
            ADD_FAILURE() << "accepted";
        } catch (const sim::BenchError& error) {
            // Only a fragment is compared, so a case can leave out the parts of the message it is
            // not about.
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

// Instruments are looked up by name, so the shipped file may list them in any order, but the
// names, transports and commands used here have to stay.
TEST(Bench, TheDefaultBenchHasTheFourKindsOfInstrument) {
    const sim::Bench bench = sim::parse_bench(read_file(ORVANTA_DEFAULT_BENCH));
    // The return type is spelled out because a deduced one would copy the instrument. The
    // reference points into bench, which outlives its uses.
    const auto find = [&](const std::string& name) -> const sim::InstrumentModel& {
        for (const sim::InstrumentModel& instrument : bench.instruments)
            if (instrument.name == name) return instrument;
        // There is no instrument to refer to here, so the exception ends the test and names the
        // one that is absent.
        throw std::runtime_error("no instrument " + name);
    };
    EXPECT_EQ(find("dmm").transport, sim::Transport::vxi11);
    EXPECT_EQ(find("dmm").identity, "ORVANTA,DMM-100,DMM0001,1.0");
    EXPECT_GT(find("dmm").commands.at("MEAS:VOLT:DC?").noise, 0);
    EXPECT_EQ(find("supply").transport, sim::Transport::serial);
    EXPECT_EQ(find("supply").baud, 9600u);
    // The measurement follows the set voltage: after a write of VOLT 12.5, MEAS:VOLT? answers
    // about 12.5.
    EXPECT_EQ(find("supply").commands.at("MEAS:VOLT?").from, "VOLT");
    EXPECT_EQ(find("scope").transport, sim::Transport::hislip);
    EXPECT_EQ(find("source").transport, sim::Transport::vxi11);
}

}  // namespace
