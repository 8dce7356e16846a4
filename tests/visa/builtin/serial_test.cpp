// Serial ports: line settings seen from the instrument's side, and discovery through sysfs.

#include "instrument.h"
#include "sim/pty_instrument.h"
#include "support/temp_dir.h"
#include "sysfs_tree.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
