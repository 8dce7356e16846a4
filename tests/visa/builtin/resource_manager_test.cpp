// The resource manager: what find returns, and what open refuses, whatever the transport.

#include "instrument.h"
#include "sim/hislip_server.h"
#include "sim/line_server.h"
#include "sim/vxi11_server.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "sysfs_tree.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using testing::ElementsAre;
using visa::Error;
namespace status = visa::status;

// Matches a callable, not a value, so each call under test is wrapped in a lambda that the matcher
// runs.
auto status_is(visa::Status code) { return testing::Throws<Error>(testing::Property(&Error::code, code)); }

// Sets (or, given nothing, unsets) a variable for one scope.
class ScopedEnvironment {
public:
    // The old value is copied before the change, since the pointer from getenv may not survive it.
    // An empty before means the variable was not set, and the destructor then unsets it again.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name)) before = old;
        value ? set_environment(name, *value) : unset_environment(name);
    }
    ~ScopedEnvironment() { before ? set_environment(name, *before) : unset_environment(name); }

private:
    // Not copied: the name must outlive the object, as a string literal does.
    const char* name;
    std::optional<std::string> before;
};

// Each call of manager() opens a new manager from options as they stand, so a test changes options
// or the files first and calls it afterwards.
class ResourceManagerTest : public testing::Test {
protected:
    ResourceManagerTest() {
        options.sysfs_root = tree.path();
        // The sysfs tree is fake, but names are built on this prefix, so ttyUSB0 is listed as
        // ASRL/dev/ttyUSB0::INSTR.
        options.dev_root = "/dev";
        options.timeout = test_timeout;
        options.resources_file = tree / "resources";
    }

    std::unique_ptr<visa::ResourceManager> manager() { return visa::builtin::open_resource_manager(options); }

    TempDir tree;
    visa::builtin::Options options;
};

TEST_F(ResourceManagerTest, ListedResourcesFollowTheDiscoveredOnesAndPassTheSameFilter) {
    add_tty(tree.path(), "ttyUSB0", true);
    write_file(options.resources_file,
               "# lab instruments\n"
               "\n"
               "  TCPIP0::10.0.0.5::inst0::INSTR  \n"
               "TCPIP0::10.0.0.6::5025::SOCKET\n"
               "asrl/dev/ttyUSB0::instr\n"  // already discovered
               "TCPIP0::10.0.0.7::hislip0::INSTR\n");
    // Of the file's lines the comment and the blank one are skipped, spaces are trimmed, the asrl
    // line is dropped as a duplicate despite its case, and the SOCKET line fails the filter. The
    // discovered port comes first, then the file's order.
    EXPECT_THAT(manager()->find_resources("[USB|TCPIP|GPIB|ASRL]?*::INSTR"),
                ElementsAre("ASRL/dev/ttyUSB0::INSTR", "TCPIP0::10.0.0.5::inst0::INSTR",
                            "TCPIP0::10.0.0.7::hislip0::INSTR"));
    EXPECT_THAT(manager()->find_resources("?*SOCKET"), ElementsAre("TCPIP0::10.0.0.6::5025::SOCKET"));
}

// The same ?* fails in different ways: a file named in options must exist, while a list without
// entries, or an empty path, means nothing found. A malformed expression is reported as such even
// when nothing is listed.
TEST_F(ResourceManagerTest, FindFailsWithTheStatusOfItsCause) {
    EXPECT_THAT([&] { manager()->find_resources("?*"); }, status_is(status::VI_ERROR_SYSTEM_ERROR));  // no file
    write_file(options.resources_file, "# nothing yet\n");
    EXPECT_THAT([&] { manager()->find_resources("?*"); }, status_is(status::VI_ERROR_RSRC_NFOUND));
    EXPECT_THAT([&] { manager()->find_resources("[?*"); }, status_is(status::VI_ERROR_INV_EXPR));
    options.resources_file.clear();
    EXPECT_THAT([&] { manager()->find_resources("?*"); }, status_is(status::VI_ERROR_RSRC_NFOUND));
}

// A panel started from the menu has no ORVANTA_VISA_RESOURCES: it reads the list beside its
// settings, which may be missing.
TEST_F(ResourceManagerTest, WithoutTheVariableTheListBesideTheSettingsServes) {
    const ScopedEnvironment home("HOME", tree.path().string());
    const ScopedEnvironment unset("ORVANTA_VISA_RESOURCES", std::nullopt);
    // Made after both variables are changed, because resources_file takes its default from them on
    // construction.
    visa::builtin::Options defaults;
    defaults.sysfs_root = tree.path();
    EXPECT_EQ(defaults.resources_file, tree / ".agent/resources");
    EXPECT_THAT([&] { visa::builtin::open_resource_manager(defaults)->find_resources("?*"); },
                status_is(status::VI_ERROR_RSRC_NFOUND));  // missing: nothing listed, no error
    std::filesystem::create_directories(tree / ".agent");
    write_file(tree / ".agent/resources", "TCPIP0::10.0.0.5::inst0::INSTR\n");
    EXPECT_THAT(visa::builtin::open_resource_manager(defaults)->find_resources("?*INSTR"),
                ElementsAre("TCPIP0::10.0.0.5::inst0::INSTR"));
}

TEST_F(ResourceManagerTest, OpenRefusesWhatNoTransportReaches) {
    auto rm = manager();
    EXPECT_THAT([&] { rm->open("GPIB0::5::INSTR", std::nullopt); }, status_is(status::VI_ERROR_RSRC_NFOUND));
    EXPECT_THAT([&] { rm->open("TCPIP0::127.0.0.1::INSTR::x", std::nullopt); },
                status_is(status::VI_ERROR_INV_RSRC_NAME));

    // The inner scope takes a port from a live server and then closes it, so the later open finds
    // nobody listening there.
    std::string refused;
    {
        sim::SocketServer gone([](const std::string&) { return sim::Response{}; });
        refused = "TCPIP0::127.0.0.1::" + std::to_string(gone.port());
    }
    EXPECT_THAT([&] { rm->open(refused + "::SOCKET", std::nullopt); }, status_is(status::VI_ERROR_RSRC_NFOUND));
    // Port 0 counts as a fault of the name, not of the connection.
    EXPECT_THAT([&] { rm->open("TCPIP0::127.0.0.1,0::INSTR", std::nullopt); }, status_is(status::VI_ERROR_INV_RSRC_NAME));
}

TEST_F(ResourceManagerTest, ABaudRateIsRefusedForLanResources) {
    ScriptedInstrument instrument;
    sim::Vxi11Server vxi11(instrument.behaviour());
    sim::HislipServer hislip(instrument.behaviour());
    sim::SocketServer socket(instrument.behaviour());
    auto rm = manager();
    for (const std::string& name : {vxi11.resource_name(), hislip.resource_name(), socket.resource_name()}) {
        EXPECT_THAT([&] { rm->open(name, 9600); }, status_is(status::VI_ERROR_NSUP_ATTR)) << name;
        // The same name opens and answers without a rate, so the refusal above comes from the rate
        // and not from the address.
        EXPECT_EQ(rm->open(name, std::nullopt)->query("*IDN?"), identity) << name;
    }
}

TEST_F(ResourceManagerTest, Vxi11WithoutAPortAsksThePortmapper) {
    ScriptedInstrument instrument;
    sim::Vxi11Server vxi11(instrument.behaviour());
    // The simulated server answers the port lookup as well as the calls, so the test needs no
    // system portmapper.
    options.portmapper_port = vxi11.port();
    EXPECT_EQ(manager()->open("TCPIP0::127.0.0.1::inst0::INSTR", std::nullopt)->query("*IDN?"), identity);

    // With the server stopped the lookup itself fails, and that too is reported as resource not
    // found.
    vxi11.stop();
    EXPECT_THAT([&] { manager()->open("TCPIP0::127.0.0.1::INSTR", std::nullopt); },
                status_is(status::VI_ERROR_RSRC_NFOUND));
}

}  // namespace
