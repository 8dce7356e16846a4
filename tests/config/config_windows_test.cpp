// The settings file on Windows: wide-character paths for user names outside the ANSI code page,
// and replacing the file while another program holds it open.

#include "config/config.h"
#include "support/environment.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::ElementsAre;
using testing::StartsWith;

Value settings(std::string host, std::string key) { return Value::Object{{"host", host}, {"key", key}}; }

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A handle another program holds on the file, sharing what `share` allows.
class OpenElsewhere {
public:
    OpenElsewhere(const fs::path& path, DWORD share)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenElsewhere() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    bool is_open() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle;
};

// The user's profile folder, as Qt and Windows name it, with a user name outside ASCII.
TEST(WindowsSettingsFile, HomeFolderOutsideAscii) {
    TempDir users;
    const fs::path profile = users.path() / fs::path(u8"李雷");
    const char* saved = std::getenv("USERPROFILE");
    const std::string saved_profile = saved ? saved : "";
    set_environment("USERPROFILE", utf8(profile));
    const fs::path path = config::settings_path();
    saved_profile.empty() ? unset_environment("USERPROFILE") : set_environment("USERPROFILE", saved_profile);
    EXPECT_EQ(path, profile / ".agent/config.json");

    EXPECT_EQ(config::read(path), settings("", ""));
    EXPECT_EQ(read_file(path), R"({"host": "", "key": ""})");
    config::write(path, settings("服务器.example", "k"));
    EXPECT_EQ(config::read(path), settings("服务器.example", "k"));
    EXPECT_THAT(entries(path.parent_path()), ElementsAre("config.json"));
}

TEST(WindowsSettingsFile, ReplacedWhileAReaderThatAllowsItHoldsIt) {
    TempDir home;
    const fs::path path = home / "config.json";
    config::write(path, settings("old", "k"));
    OpenElsewhere reader(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(reader.is_open());

    config::write(path, settings("new", "k"));
    EXPECT_EQ(read_file(path), R"({"host": "new", "key": "k"})");
}

// A program that holds the file without allowing it to be replaced: the save fails with a reason
// and the old content stays, with no temporary file of ours left beside it. (Wine's ReplaceFile
// leaves a backup of its own, "rfXXXX.tmp", after such a failure.)
TEST(WindowsSettingsFile, HeldWithoutSharingTheSaveFailsAndTheOldFileStays) {
    TempDir home;
    const fs::path path = home.path() / fs::path(u8"李雷.json");
    config::write(path, settings("old", "k"));
    OpenElsewhere reader(path, FILE_SHARE_READ);
    ASSERT_TRUE(reader.is_open());

    try {
        config::write(path, settings("new", "k"));
        ADD_FAILURE() << "replaced a file held without sharing";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("cannot write " + utf8(path) + ": "));
    }
    EXPECT_EQ(read_file(path), R"({"host": "old", "key": "k"})");
    for (const fs::path& entry : entries(home.path()))
        EXPECT_FALSE(entry.u8string().starts_with(u8".李雷.json.tmp")) << utf8(entry);
}

}  // namespace
