// Serial ports: line settings seen from the instrument's side, and discovery through sysfs.

#include "instrument.h"
#include "sim/pty_instrument.h"
#include "support/temp_dir.h"
#include "sysfs_tree.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using visa::Error;
namespace status = visa::status;

auto status_is(visa::Status code) { return testing::Throws<Error>(testing::Property(&Error::code, code)); }

class SerialTest : public testing::Test {
protected:
    SerialTest() {
        options.sysfs_root = sysfs.path();
        options.dev_root = sysfs / "dev";
        options.timeout = test_timeout;
        options.resources_file.clear();
        rm = visa::builtin::open_resource_manager(options);
    }

    ScriptedInstrument instrument;
    sim::PtyInstrument pty{instrument.behaviour()};
    TempDir sysfs;
    visa::builtin::Options options;
    std::unique_ptr<visa::ResourceManager> rm;
};

TEST_F(SerialTest, OpensAt9600AndSetsTheBaudRateAsked) {
    auto session = rm->open(pty.resource_name(), std::nullopt);
    EXPECT_EQ(pty.line_speed(), B9600);
    EXPECT_EQ(session->query("*IDN?"), identity);
    session = rm->open(pty.resource_name(), 19200);
    EXPECT_EQ(pty.line_speed(), B19200);
    EXPECT_EQ(session->query("*IDN?"), identity);
}

TEST_F(SerialTest, AnUnsupportedBaudRateFailsTheOpen) {
    EXPECT_THAT([&] { rm->open(pty.resource_name(), 12345); }, status_is(status::VI_ERROR_NSUP_ATTR_STATE));
}

TEST_F(SerialTest, APathThatIsNoSerialPortIsNotFound) {
    EXPECT_THAT([&] { rm->open("ASRL/dev/null::INSTR", std::nullopt); }, status_is(status::VI_ERROR_RSRC_NFOUND));
    EXPECT_THAT([&] { rm->open("ASRL" + (sysfs / "dev/ttyUSB9").string() + "::INSTR", std::nullopt); },
                status_is(status::VI_ERROR_RSRC_NFOUND));
}

TEST_F(SerialTest, ListsPortsWithHardwareAndSkipsPhantomUarts) {
    add_tty(sysfs.path(), "tty0", false);             // virtual console
    add_tty(sysfs.path(), "ttyS0", true, "0");        // probed, no UART
    add_tty(sysfs.path(), "ttyS1", true, "4");        // a 16550A
    add_tty(sysfs.path(), "ttyUSB0", true);
    add_tty(sysfs.path(), "ttyACM0", true);
    const std::string dev = (sysfs / "dev").string();
    EXPECT_THAT(rm->find_resources("ASRL?*::INSTR"),
                testing::ElementsAre("ASRL" + dev + "/ttyACM0::INSTR", "ASRL" + dev + "/ttyS1::INSTR",
                                     "ASRL" + dev + "/ttyUSB0::INSTR"));
}

// A serial line outlives its sessions: what the instrument still owes when one session closes
// comes to the next one opened on the line, the way the registry reopens at another speed.
struct Step {
    enum Kind { answered, times_out, reopen, switch_off } kind;
    const char* command = "";
    std::string reply = {};
    int commands_off = 0;
    bool power_cycle = false;
    int commands_lagging = 0;
};

Step answered(const char* command, std::string reply) { return {Step::answered, command, std::move(reply)}; }
Step times_out(const char* command) { return {Step::times_out, command}; }
Step reopen() { return {Step::reopen}; }
// Off for the next `commands`, back on as the last arrives; power-cycled, it lost the others.
Step off_for(int commands, bool power_cycle, int lagging = 0) {
    return {Step::switch_off, "", {}, commands, power_cycle, lagging};
}

struct OffCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const OffCase& off_case, std::ostream* out) { *out << off_case.name; }

const OffCase off_cases[] = {
    // The identity replies come one behind: the last comes as the query after them goes out.
    {"IdentityHeldAcrossAReopen",
     {off_for(2, false, 2), times_out("*IDN?"), reopen(), answered("*IDN?", identity), answered("*IDN?", identity),
      answered("FAST?", "fast\n"), answered("*IDN?", identity)}},
    {"IdentityLostAcrossAReopen",
     {off_for(2, true), times_out("*IDN?"), reopen(), answered("*IDN?", identity), answered("*IDN?", identity),
      answered("FAST?", "fast\n"), answered("*IDN?", identity)}},
    {"IdentityLostInOneSession",
     {answered("*IDN?", identity), off_for(2, true), times_out("*IDN?"), answered("FAST?", "fast\n"),
      answered("*IDN?", identity)}},
    // A reply of unknown text owed behind an identity reply: probes must get past both.
    {"AnswerHeldBehindIdentityAcrossAReopen",
     {answered("*IDN?", identity), off_for(3, false), times_out("*IDN?"), times_out("FAST?"), reopen(),
      answered("FAST?", "fast\n"), answered("*IDN?", identity), answered("FAST?", "fast\n")}},
    {"AnswerLostBehindIdentityAcrossAReopen",
     {answered("*IDN?", identity), off_for(3, true), times_out("*IDN?"), times_out("FAST?"), reopen(),
      answered("FAST?", "fast\n"), answered("*IDN?", identity), answered("FAST?", "fast\n")}},
    {"AnswerLostBehindIdentityInOneSession",
     {answered("*IDN?", identity), off_for(3, true), times_out("*IDN?"), times_out("FAST?"),
      answered("FAST?", "fast\n"), answered("*IDN?", identity)}},
    // Closed with a reply cut short, the line's next session reads none of its rest as a reply.
    {"ALineCutShortAcrossAReopen",
     {answered("*IDN?", identity), times_out("NOEND?"), reopen(), answered("FAST?", "fast\n"),
      answered("*IDN?", identity)}},
};

class SwitchedOffTest : public SerialTest, public testing::WithParamInterface<OffCase> {
protected:
    SwitchedInstrument switched;
    sim::PtyInstrument switched_pty{switched.behaviour()};
};

TEST_P(SwitchedOffTest, NoReplyAnswersAnotherCommandAndTheLineComesBack) {
    auto session = rm->open(switched_pty.resource_name(), std::nullopt);
    const std::vector<Step>& steps = GetParam().steps;
    for (std::size_t at = 0; at < steps.size(); ++at) {
        const Step& step = steps[at];
        SCOPED_TRACE("step " + std::to_string(at) + ": " + step.command);
        switch (step.kind) {
        case Step::answered: EXPECT_EQ(session->query(step.command), step.reply); break;
        case Step::times_out:
            EXPECT_THAT([&] { session->query(step.command); }, status_is(status::VI_ERROR_TMO));
            break;
        case Step::reopen: session = rm->open(switched_pty.resource_name(), 9600); break;
        case Step::switch_off:
            switched.switch_off_for(step.commands_off, step.power_cycle, step.commands_lagging);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchedOffTest, testing::ValuesIn(off_cases),
                         [](const testing::TestParamInfo<OffCase>& info) { return info.param.name; });

}  // namespace
