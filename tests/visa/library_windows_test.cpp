// Loading VISA libraries through the Windows loader: the standard names visa64.dll and
// visa32.dll found the way LoadLibrary searches for them, folders outside ASCII, unloading with
// the last session; the built-in transports without one.

#include "support/environment.h"
#include "support/temp_dir.h"
#include "visa/fakevisa/fake_bench.h"
#include "visa/system_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace visa;
using testing::HasSubstr;

const char* const bench_config = R"({"instruments": [{"resource": "GPIB0::5::INSTR", "idn": "ACME,GP-5,G500,2.1\n"}]})";

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A folder on the loader's search path (PATH, where VISA installers put theirs) for one test.
class SearchPathFolder {
public:
    SearchPathFolder() : saved_path(std::getenv("PATH") ? std::getenv("PATH") : "") {
        set_environment("PATH", utf8(dir.path()) + ";" + saved_path);
    }
    ~SearchPathFolder() { set_environment("PATH", saved_path); }

    // The test VISA library under the given file name.
    void install(const std::string& name) { fs::copy_file(FakeVisaBench::library(), dir / name); }
    void remove(const std::string& name) { fs::remove(dir / name); }

private:
    TempDir dir;
    const std::string saved_path;
};

std::string identity_from_default_resource_manager() {
    return open_default_resource_manager()->open("GPIB0::5::INSTR", std::nullopt)->query("*IDN?");
}

TEST(WindowsLibrary, StandardNamesFoundOnTheSearchPathVisa64First) {
    FakeVisaBench bench(bench_config);
    unset_environment("ORVANTA_VISA_LIBRARY");
    SearchPathFolder folder;

    folder.install("visa32.dll");
    folder.install("visa64.dll");
    {
        auto rm = open_default_resource_manager();
        EXPECT_TRUE(library_loaded(L"visa64.dll"));
        EXPECT_FALSE(library_loaded(L"visa32.dll"));
        EXPECT_EQ(rm->open("GPIB0::5::INSTR", std::nullopt)->query("*IDN?"), "ACME,GP-5,G500,2.1\n");
    }
    EXPECT_FALSE(library_loaded(L"visa64.dll")) << "unloaded with its last session";

    folder.remove("visa64.dll");
    {
        auto rm = open_default_resource_manager();
        EXPECT_TRUE(library_loaded(L"visa32.dll"));
        EXPECT_EQ(rm->open("GPIB0::5::INSTR", std::nullopt)->query("*IDN?"), "ACME,GP-5,G500,2.1\n");
    }
    folder.remove("visa32.dll");
}

// Without a VISA library, or asked for, the built-in transports serve, with the LAN instruments
// of the resources file, whose path may lie outside the ANSI code page.
TEST(WindowsLibrary, WithoutLibraryTheBuiltInTransportsServe) {
    TempDir dir;
    const fs::path file = dir.path() / fs::path(u8"李雷.resources");
    write_file(file, "TCPIP0::192.0.2.1::inst0::INSTR\n");
    set_environment("ORVANTA_VISA_RESOURCES", utf8(file));
    for (const char* value : {static_cast<const char*>(nullptr), "builtin"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        value ? set_environment("ORVANTA_VISA_LIBRARY", value) : unset_environment("ORVANTA_VISA_LIBRARY");
        EXPECT_THAT(open_default_resource_manager()->find_resources("?*::INSTR"),
                    testing::Contains("TCPIP0::192.0.2.1::inst0::INSTR"));
    }
    unset_environment("ORVANTA_VISA_LIBRARY");
    unset_environment("ORVANTA_VISA_RESOURCES");
}

// A library in a user's own folder whose name is outside the ANSI code page.
TEST(WindowsLibrary, NamedLibraryInAFolderOutsideAscii) {
    FakeVisaBench bench(bench_config);
    TempDir dir;
    const fs::path folder = dir.path() / fs::path(u8"李雷");
    fs::create_directory(folder);
    fs::copy_file(FakeVisaBench::library(), folder / "visa64.dll");
    set_environment("ORVANTA_VISA_LIBRARY", utf8(folder / "visa64.dll"));

    EXPECT_EQ(identity_from_default_resource_manager(), "ACME,GP-5,G500,2.1\n");
}

TEST(WindowsLibrary, MissingLibraryIsNamed) {
    try {
        open_system_resource_manager("Z:/nonexistent/novisa.dll");
        FAIL() << "loaded a missing library";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_LIBRARY_NFOUND);
        EXPECT_THAT(error.what(), HasSubstr("cannot load VISA library Z:/nonexistent/novisa.dll: "));
    }
}

}  // namespace
