// Loading VISA libraries through the POSIX loader: its reasons, and the built-in transports when
// no library is installed.

#include "support/environment.h"
#include "support/temp_dir.h"
#include "visa/fakevisa/fake_bench.h"
#include "visa/system_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace visa;
using testing::HasSubstr;

constexpr const char* agent_expression = "[USB|TCPIP|GPIB|ASRL]?*::INSTR";

TEST(SystemLibrary, MissingLibraryIsNamed) {
    try {
        open_system_resource_manager("/nonexistent/libnovisa.so");
        FAIL() << "loaded a missing library";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_LIBRARY_NFOUND);
        EXPECT_THAT(error.what(), HasSubstr("/nonexistent/libnovisa.so: "));
        // The text after the path is the loader's own reason, so the user learns why the load
        // failed.
        EXPECT_THAT(error.what(), HasSubstr("No such file"));
    }
}

// Without a VISA library the built-in transports serve; they list the extra resources file.
TEST(DefaultResourceManager, WithoutLibraryFallsBackToTheBuiltinTransports) {
    // Where one of these libraries is installed, opening would succeed and the checks below would
    // not apply, so the test is skipped. dlclose gives back the reference taken by this probe.
    for (const auto& name : system_library_names())
        if (void* installed = dlopen(name.c_str(), RTLD_NOW)) {
            dlclose(installed);
            GTEST_SKIP() << name << " is installed here";
        }
    try {
        open_system_resource_manager("");
        ADD_FAILURE() << "a VISA library loaded";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_LIBRARY_NFOUND);
        for (const auto& name : system_library_names()) EXPECT_THAT(error.what(), HasSubstr(name));
    }

    TempDir dir;
    write_file(dir / "resources", "TCPIP0::192.0.2.1::inst0::INSTR\n");
    set_environment("ORVANTA_VISA_RESOURCES", (dir / "resources").string());
    // A null pointer stands for the unset variable. It is cast because the list needs one element
    // type: a bare nullptr beside string literals would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), "", "builtin"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        value ? set_environment("ORVANTA_VISA_LIBRARY", value) : unset_environment("ORVANTA_VISA_LIBRARY");
        EXPECT_THAT(open_default_resource_manager()->find_resources(agent_expression),
                    testing::Contains("TCPIP0::192.0.2.1::inst0::INSTR"));
    }
    // The environment belongs to the whole process, so later tests would see these settings.
    unset_environment("ORVANTA_VISA_LIBRARY");
    unset_environment("ORVANTA_VISA_RESOURCES");
}

}  // namespace
