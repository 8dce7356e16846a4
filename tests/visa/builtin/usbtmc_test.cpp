// usbtmc devices: names from a fake sysfs tree, I/O through a fake device node.

#include "instrument.h"
#include "sim/pty_instrument.h"
#include "support/temp_dir.h"
#include "sysfs_tree.h"
#include "visa/builtin/builtin.h"
#include "visa/builtin/usbtmc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using visa::Error;
namespace status = visa::status;

// The tree holds two usbtmc entries, and the folder that stands for /dev starts empty, so a test
// that opens a device must put a node there first. Listing needs no node: the naming test below
// gets both node paths without creating either.
class UsbtmcTest : public testing::Test {
protected:
    UsbtmcTest() {
        // Number 10 is added before 2, and as text "usbtmc10" also sorts before "usbtmc2", so only
        // an order by number puts usbtmc2 first.
        add_usbtmc(sysfs.path(), "usbtmc10", 3, "0957", "1796", "MY123");
        add_usbtmc(sysfs.path(), "usbtmc2", 2, "1ab1", "04ce", "");
        // A neighbour in the same class folder that is no usbtmc device; the count of two in the
        // naming test shows that it is passed over.
        std::filesystem::create_directories(sysfs / "class/usbmisc/hiddev0");
        std::filesystem::create_directories(sysfs / "dev");
        options.sysfs_root = sysfs.path();
        options.dev_root = sysfs / "dev";
        options.timeout = test_timeout;
        options.resources_file.clear();
    }

    TempDir sysfs;
    visa::builtin::Options options;
};

TEST_F(UsbtmcTest, NamesComeFromTheUsbDeviceInDriverOrder) {
    const auto devices = visa::builtin::list_usbtmc_devices(options.sysfs_root, options.dev_root);
    ASSERT_EQ(devices.size(), 2u);
    // Without a serial number the node's name stands in, so the name still finds the device.
    EXPECT_EQ(devices[0].resource_name, "USB0::0x1AB1::0x04CE::usbtmc2::INSTR");
    EXPECT_EQ(devices[0].node, sysfs / "dev/usbtmc2");
    EXPECT_EQ(devices[1].resource_name, "USB0::0x0957::0x1796::MY123::INSTR");
    EXPECT_EQ(devices[1].node, sysfs / "dev/usbtmc10");
}

TEST_F(UsbtmcTest, OpensTheDeviceNodeThatTheNameIdentifies) {
    ScriptedInstrument instrument;
    sim::PtyInstrument device(instrument.behaviour());
    // The link puts the pseudo-terminal where the node of usbtmc10, the device with serial MY123,
    // is looked for.
    std::filesystem::create_symlink(device.device_path(), sysfs / "dev/usbtmc10");
    auto rm = visa::builtin::open_resource_manager(options);

    // The same name in lower case and decimal: 2391 is 0x0957 and 6038 is 0x1796.
    auto session = rm->open("usb0::2391::6038::my123::instr", std::nullopt);
    EXPECT_EQ(session->query("*IDN?"), identity);
    EXPECT_THAT([&] { rm->open("USB0::0x0957::0x1796::MY123::INSTR", 9600); },
                testing::Throws<Error>(testing::Property(&Error::code, status::VI_ERROR_NSUP_ATTR)));
    EXPECT_THAT([&] { rm->open("USB0::0x0957::0x1796::OTHER::INSTR", std::nullopt); },
                testing::Throws<Error>(testing::Property(&Error::code, status::VI_ERROR_RSRC_NFOUND)));
}

}  // namespace
