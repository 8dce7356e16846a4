// A bench instrument's answers, message by message: identity, fixed texts, numbers with noise,
// numbers set by writes, delays and faults.
#include "sim/scpi_instrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using namespace std::chrono_literals;

// Builds a bench of one serial instrument and returns its model. `members` is pasted right after
// the comma that follows the identity, so it must hold at least one complete JSON member and
// neither begin nor end with a comma.
sim::InstrumentModel instrument(const std::string& members) {
    return sim::parse_bench(R"({"instruments": [{"name": "psu", "transport": "serial",
        "identity": "ORVANTA,PSU-30,PSU0001,1.0", )" + members + "}]}")
        .instruments.at(0);
}

// Noise at its upper bound, so a noisy number is exactly predictable.
double full_noise(double amplitude) { return amplitude; }

// One message and the whole response expected for it. The defaults mean no delay and a kept
// connection, so a step names only what differs: {"MEAS?", "1\n"} also demands 0 ms and no drop.
struct Step {
    const char* message;
    std::optional<std::string> reply;  // nothing: silent
    std::chrono::milliseconds delay{0};
    bool drop = false;
};

// All steps share one Settings object, so a value written by one step is what a later query reads;
// the order of the steps matters. Each call of run starts with fresh settings. A mismatch does not
// stop the run, and the trace names the message it belongs to.
void run(const sim::InstrumentModel& model, const std::vector<Step>& steps) {
    sim::Settings settings;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.message);
        const sim::Response response = sim::respond(model, settings, step.message, full_noise);
        EXPECT_EQ(response.reply, step.reply);
        EXPECT_EQ(response.delay, step.delay);
        EXPECT_EQ(response.drop, step.drop);
    }
}

TEST(ScpiInstrument, AnswersFromItsTableAndRemembersWrites) {
    // The instrument's delay of 5 ms holds for entries without their own. An entry's delay
    // replaces it and is not added to it: MEAS:RES? takes 200 ms, not 205. "VOLT" and "volt" in
    // `from` name the same setting.
    const sim::InstrumentModel model = instrument(R"("delay_ms": 5, "commands": {
        "SYST:ERR?": "+0,\"No error\"",
        "MEAS:CURR?": {"value": 0.25, "noise": 0.001},
        "VOLT?": {"from": "VOLT", "value": 0},
        "MEAS:VOLT?": {"from": "volt", "noise": 0.002},
        "OUTP?": {"from": "OUTP", "value": 0},
        "MEAS:RES?": {"value": 1000, "delay_ms": 200},
        "TRIG": {"delay_ms": 50}})");
    // With full_noise each noisy number is value plus amplitude: 0.25 + 0.001 gives +2.510000E-01,
    // and after VOLT 12.5 the measurement is 12.5 + 0.002, so +1.250200E+01. Case and surrounding
    // blanks or a carriage return in a message make no difference.
    run(model, {
        {"*IDN?", "ORVANTA,PSU-30,PSU0001,1.0\n", 5ms},
        {"  *idn?\r", "ORVANTA,PSU-30,PSU0001,1.0\n", 5ms},
        {"SYST:ERR?", "+0,\"No error\"\n", 5ms},
        {"MEAS:CURR?", "+2.510000E-01\n", 5ms},
        {"MEAS:RES?", "+1.000000E+03\n", 200ms},
        {"VOLT?", "+0.000000E+00\n", 5ms},          // nothing written yet
        {"MEAS:VOLT?", "+2.000000E-03\n", 5ms},     // no value: 0, plus noise
        {"VOLT 12.5", std::nullopt, 5ms},
        {"VOLT?", "+1.250000E+01\n", 5ms},
        {"MEAS:VOLT?", "+1.250200E+01\n", 5ms},
        {"volt   -3e-1 ", std::nullopt, 5ms},
        {"VOLT?", "-3.000000E-01\n", 5ms},
        {"OUTP ON", std::nullopt, 5ms},
        {"OUTP?", "ON\n", 5ms},                     // not a number: as written
        {"OUTP", std::nullopt, 5ms},                // no parameter: the setting stays
        {"OUTP?", "ON\n", 5ms},
        {"TRIG", std::nullopt, 50ms},
        {"MEAS:FREQ?", std::nullopt, 5ms},          // not in the table
        {"", std::nullopt, 5ms},
    });
}

TEST(ScpiInstrument, FaultsOfTheInstrumentAndOfOneCommand) {
    // No delay is set for the instrument here, so only SLOW? waits. GONE? and RST show that a drop
    // works for a query and for a plain command alike.
    const char* const commands = R"("commands": {"MEAS?": "1", "SLOW?": {"fault": "no_reply", "delay_ms": 30},
                                                  "GONE?": {"fault": "drop"}, "RST": {"fault": "drop"},
                                                  "BLANK?": {"fault": "empty_reply"}})";
    struct Case {
        const char* fault;  // of the whole instrument; "" for none
        std::vector<Step> steps;
    };
    // A command's own fault wins over the instrument's: BLANK? answers "" even under no_reply and
    // drop, and SLOW? stays silent under empty_reply. An empty reply is "" without a newline,
    // which differs from silence (no value). short_identity keeps the first two fields of the
    // identity and leaves MEAS? alone. An instrument-wide drop also hits VOLT 1, which is not in
    // the table.
    const Case cases[] = {
        {"", {{"*IDN?", "ORVANTA,PSU-30,PSU0001,1.0\n"}, {"MEAS?", "1\n"}, {"SLOW?", std::nullopt, 30ms},
              {"BLANK?", ""}, {"GONE?", std::nullopt, 0ms, true}, {"RST", std::nullopt, 0ms, true}}},
        {"no_reply", {{"*IDN?", std::nullopt}, {"MEAS?", std::nullopt}, {"BLANK?", ""}}},
        {"empty_reply", {{"*IDN?", ""}, {"MEAS?", ""}, {"SLOW?", std::nullopt, 30ms}}},
        {"short_identity", {{"*IDN?", "ORVANTA,PSU-30\n"}, {"MEAS?", "1\n"}}},
        {"drop", {{"*IDN?", std::nullopt, 0ms, true}, {"VOLT 1", std::nullopt, 0ms, true},
                  {"BLANK?", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // With no fault the member is left out altogether. Otherwise the text ends in a comma, as
        // in "fault": "drop", because the commands follow it.
        const std::string fault = *c.fault ? std::string(R"("fault": ")") + c.fault + "\", " : "";
        run(instrument(fault + commands), c.steps);
    }
    // The identity's own entry takes only a fault and a delay.
    run(instrument(R"("commands": {"*IDN?": {"fault": "short_identity", "delay_ms": 7}})"),
        {{"*IDN?", "ORVANTA,PSU-30\n", 7ms}});
}

TEST(ScpiInstrument, NoiseStaysWithinItsAmplitudeAndVaries) {
    // This object draws its own noise instead of full_noise, so the checks below can only give
    // bounds.
    sim::ScpiInstrument dmm(instrument(R"("commands": {"MEAS?": {"value": 1.25, "noise": 0.01},
                                                        "SET?": {"from": "SET", "noise": 0.5}})"));
    std::set<std::string> replies;
    for (int i = 0; i < 200; ++i) {
        // value() throws on a silent instrument, which ends the test there.
        const std::string reply = dmm("MEAS?").reply.value();
        // MatchesRegex must match the whole reply, newline included. The assertion stops the test
        // before strtod reads a malformed text.
        ASSERT_THAT(reply, testing::MatchesRegex(R"([+-][0-9]\.[0-9]{6}E[+-][0-9]{2})" "\n"));
        const double value = std::strtod(reply.c_str(), nullptr);
        ASSERT_GE(value, 1.24);
        ASSERT_LE(value, 1.26);
        replies.insert(reply);
    }
    // Six decimals between 1.24 and 1.26 leave about 20,000 possible texts, so 200 readings seldom
    // repeat one; noise stuck at one value would leave a single entry in the set.
    EXPECT_GT(replies.size(), 100u);
    // The write and the query go to the same object, which keeps the setting between calls. The
    // noise then applies to the written value: 100 ± 0.5.
    dmm("SET 100");
    const double set = std::strtod(dmm("SET?").reply.value().c_str(), nullptr);
    EXPECT_GE(set, 99.5);
    EXPECT_LE(set, 100.5);
}

TEST(ScpiInstrument, FormatsNumbersAsInstrumentsDo) {
    // A sign is always written, for zero too, and the mantissa is rounded to six decimals:
    // 12345678.9 is 1.23456789E+07 and becomes +1.234568E+07.
    EXPECT_EQ(sim::format_number(12.5), "+1.250000E+01");
    EXPECT_EQ(sim::format_number(-0.001), "-1.000000E-03");
    EXPECT_EQ(sim::format_number(0), "+0.000000E+00");
    EXPECT_EQ(sim::format_number(1e-12), "+1.000000E-12");
    EXPECT_EQ(sim::format_number(12345678.9), "+1.234568E+07");
}

}  // namespace
