// The registry over the built-in backend: instruments on a serial line, a usbtmc node, VXI-11
// and HiSLIP are found, identified and queried the way the agent does it.

#include "agentV2/agentvisa.h"
#include "instrument.h"
#include "sim/hislip_server.h"
#include "sim/line_server.h"
#include "sim/pty_instrument.h"
#include "sim/vxi11_server.h"
#include "support/temp_dir.h"
#include "sysfs_tree.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;

sim::Behaviour instrument(const std::string& serial) {
    return [serial](const std::string& message) -> sim::Response {
        if (message == "*IDN?") return {"ACME,PS-1," + serial + ",1.0\n"};
        if (message == "MEAS?") return {serial + " 1.5\n"};
        return {};
    };
}

TEST(AgentVisaOverBuiltin, FindsIdentifiesAndQueriesEveryKindOfInstrument) {
    sim::PtyInstrument serial(instrument("SN-SERIAL"));
    sim::PtyInstrument usb(instrument("SN-USB"));
    sim::Vxi11Server vxi11(instrument("SN-VXI11"));
    sim::HislipServer hislip(instrument("SN-HISLIP"));
    sim::SocketServer socket(instrument("SN-SOCKET"));  // ::SOCKET is not what the agent looks for

    TempDir tree;
    add_usbtmc(tree.path(), "usbtmc0", 1, "0957", "1796", "MY1");
    std::filesystem::create_directories(tree / "dev");
    std::filesystem::create_symlink(usb.device_path(), tree / "dev/usbtmc0");
    write_file(tree / "resources", serial.resource_name() + "\n" + vxi11.resource_name() + "\n" +
                                       hislip.resource_name() + "\n" + socket.resource_name() + "\n");
    visa::builtin::Options options;
    options.sysfs_root = tree.path();
    options.dev_root = tree / "dev";
    options.resources_file = tree / "resources";

    AgentVisa registry([&] { return visa::builtin::open_resource_manager(options); });

    EXPECT_THAT(registry.collect_resources(), ElementsAre("SN-USB", "SN-SERIAL", "SN-VXI11", "SN-HISLIP"));
    EXPECT_EQ(registry.find_connected_resources_list().size(), 4u);
    for (const std::string serial_number : {"SN-HISLIP", "SN-SERIAL", "SN-USB", "SN-VXI11"}) {
        EXPECT_EQ(registry.execute_query_command(serial_number, "MEAS?"), serial_number + " 1.5\n");
        EXPECT_TRUE(registry.execute_write_command(serial_number, "VOLT 5"));
    }
    EXPECT_EQ(registry.execute_query_command("SN-SOCKET", "MEAS?"), std::nullopt);
    registry.close_connected_resources();
}

// Identifying a serial instrument that was switched off timed out, so the registry opened the
// line again at the next speed and asked again. Back on, the instrument answers every identity
// query, one reply behind for a while, or, power-cycled, the last alone; the command's query
// still gets its own reply.
TEST(AgentVisaOverBuiltin, AnInstrumentSwitchedOffWhileOpeningAnswersTheQueryItself) {
    for (const bool power_cycle : {false, true}) {
        SCOPED_TRACE(power_cycle ? "power-cycled" : "switched on");
        SwitchedInstrument switched;
        sim::PtyInstrument serial(switched.behaviour());
        TempDir tree;
        write_file(tree / "resources", serial.resource_name() + "\n");
        visa::builtin::Options options;
        options.sysfs_root = tree.path();
        options.resources_file = tree / "resources";
        options.timeout = test_timeout;
        AgentVisa registry([&] { return visa::builtin::open_resource_manager(options); });

        switched.switch_off_for(2, power_cycle, power_cycle ? 0 : 2);
        EXPECT_EQ(registry.execute_query_command("A123", "FAST?"), "fast\n");
        EXPECT_EQ(registry.execute_query_command("A123", "FAST?"), "fast\n");
        EXPECT_EQ(registry.execute_query_command("A123", "*IDN?"), identity);
        registry.close_connected_resources();
    }
}

}  // namespace
