/*
 * Runs config::read, config::write and config::settings_path against the real file system and
 * checks both the result and what is left on disk. Tests of read and write work in a TempDir;
 * settings() builds the value to save or compare, error_of() turns a throw into its message, and
 * entries() shows whether a stray file stayed behind. The tests of the home variable and of the
 * file size limit change state of the whole process, so they put it back before their last checks.
 */
#include "config/config.h"
#include "support/environment.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::ElementsAre;
using testing::HasSubstr;

// Names only, without descending into subfolders. The order of a directory_iterator is
// unspecified, so callers compare the list only when they expect a single entry.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

Value settings(std::string host, std::string key) { return Value::Object{{"host", host}, {"key", key}}; }

// The message of what call throws, or "" when it does not throw.
template <typename Call>
std::string error_of(Call call) {
    // An exception with an empty message would look like no throw, so callers compare with a text
    // that is not empty. Exceptions outside std::exception pass through and fail the test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ConfigRead, CreatesFolderAndDefaultFile) {
    TempDir home;
    const fs::path path = home / ".agent/config.json";

    const Value value = config::read(path);

    EXPECT_EQ(value, settings("", ""));
    EXPECT_EQ(read_file(path), R"({"host": "", "key": ""})");
    // The 23 bytes are the text above and nothing more, so there is no line break at the end.
    EXPECT_EQ(fs::file_size(path), 23u);
    EXPECT_THAT(entries(home / ".agent"), ElementsAre("config.json"));
}

struct RoundTrip {
    std::string host;
    std::string key;
    std::string file;
};

class ConfigRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(ConfigRoundTrip, StoresAsciiAndReadsBackTheSameText) {
    TempDir home;
    const fs::path path = home / "config.json";
    // The bytes on disk are compared as well as the value read back, since a matching fault in
    // write and read would cancel out in the round trip alone.
    config::write(path, settings(GetParam().host, GetParam().key));
    EXPECT_EQ(read_file(path), GetParam().file);
    EXPECT_EQ(config::read(path), settings(GetParam().host, GetParam().key));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRoundTrip,
    testing::Values(RoundTrip{"broker.lab", "k1", R"({"host": "broker.lab", "key": "k1"})"},
                    RoundTrip{"a\"b\\c/d", "tab\there", R"({"host": "a\"b\\c/d", "key": "tab\there"})"},
                    RoundTrip{"\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8", "\xc2\xb5-\xf0\x9f\x98\x80",
                              R"({"host": "\u670d\u52a1\u5668", "key": "\u00b5-\ud83d\ude00"})"}));

TEST(ConfigRead, LeavesAHandEditedFileAsItIs) {
    TempDir home;
    const fs::path path = home / "config.json";
    const std::string text = "{\n    \"key\": \"k1\",\n    \"host\": \"h1\",\n    \"extra\": [1, 2.5]\n}\n";
    write_file(path, text);
    // Setting the time back makes even a rewrite with identical bytes visible, which a comparison
    // right after write_file could miss on a coarse clock.
    const auto an_hour_ago = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, an_hour_ago);

    const Value value = config::read(path);

    // The value read keeps the order of the file and the member "extra"; read does not reduce it
    // to host and key.
    EXPECT_EQ(json::write(value), R"({"key": "k1", "host": "h1", "extra": [1, 2.5]})");
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(fs::last_write_time(path), an_hour_ago);

    // The next save holds host and key only, host first, on one line.
    config::write(path, settings(value.find("host")->as_string(), value.find("key")->as_string()));
    EXPECT_EQ(read_file(path), R"({"host": "h1", "key": "k1"})");
}

TEST(ConfigRead, ContentThatIsNotJsonIsAnErrorNamingTheFile) {
    // An empty file, a text cut off after a name, and valid JSON behind a byte-order mark. The
    // empty file matters most: it is not treated like a missing one, which would get the default.
    for (const std::string text : {"", "{\"host\": ", "\xEF\xBB\xBF{}"}) {
        TempDir home;
        const fs::path path = home / "config.json";
        write_file(path, text);
        EXPECT_THROW(config::read(path), json::ParseError);
        // A second read of the same file must fail just as the first did, so the failed read has
        // not repaired or removed anything.
        EXPECT_THAT(error_of([&] { config::read(path); }), HasSubstr(path.string()));
        EXPECT_EQ(read_file(path), text) << "an existing file is never replaced by the default";
    }
}

// What is not a regular file at the path, or behind a link there, is the user's: neither read
// nor created nor replaced, by read or by write.
TEST(ConfigPath, SomethingOtherThanARegularFileIsLeftAlone) {
    // make puts the obstacle at the path it is given, and says is the part of the message that
    // names its kind.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is a folder"},
#if !defined(_WIN32)
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a pipe"},
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "is a device"},
        {"link to a folder", [](const fs::path& p) { fs::create_symlink(p.parent_path(), p); }, "is a folder"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path path = home / "config.json";
        c.make(path);
        // symlink_status looks at the link itself. Following it would report the target's type and
        // hide that a link had been replaced.
        const auto before = fs::symlink_status(path).type();

        EXPECT_EQ(error_of([&] { config::read(path); }), path.string() + " " + c.says + ", not a settings file; it is left as it is");
        EXPECT_THAT(error_of([&] { config::write(path, settings("h", "k")); }), HasSubstr(c.says));
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        // Also catches a temporary file left beside the path by the refused write.
        EXPECT_THAT(entries(home.path()), ElementsAre("config.json"));
    }
#if !defined(_WIN32)
    // The link case points at the real device, so a write that replaced a link's target could have
    // turned it into a regular file.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
#endif
}

TEST(ConfigPath, AnUnsetOrEmptyHomeIsAnError) {
#if defined(_WIN32)
    const char* const variable = "USERPROFILE";
#else
    const char* const variable = "HOME";
#endif
    // Copied into a string because changing the environment may invalidate the pointer getenv
    // returned.
    const std::string home = std::getenv(variable);
    // Null stands for a variable that is unset, "" for one set to nothing. The cast gives both
    // list elements the type const char*, without which the list's type could not be deduced.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value)
            set_environment(variable, value);
        else
            unset_environment(variable);
        EXPECT_THAT(error_of([] { config::settings_path(); }), HasSubstr(std::string(variable) + " is not set"));
    }
    // Restored before the last check, which builds its expected path from the original value.
    set_environment(variable, home);
    EXPECT_EQ(config::settings_path(), fs::path(home) / ".agent/config.json");
}

TEST(ConfigWrite, MissingFolderIsAnError) {
    TempDir home;
    const fs::path path = home / "gone/config.json";
    // Unlike read, which creates the folder for its default file, write expects the folder to
    // exist.
    EXPECT_EQ(error_of([&] { config::write(path, settings("h", "k")); }),
              "cannot write " + path.string() + ": No such file or directory");
    EXPECT_TRUE(entries(home.path()).empty());
}

#if !defined(_WIN32)
// A disk that fills up halfway through the write, simulated by a file size limit.
TEST(ConfigWrite, FailedWriteLeavesTheOldFileWhole) {
    TempDir home;
    const fs::path path = home / "config.json";
    const std::string old_text = R"({"host": "old.host", "key": "old-key"})";
    write_file(path, old_text);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with the "File too large" error that the test expects.
    const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The new text takes 124 bytes, so it cannot fit in 10. Only the soft limit is lowered,
    // because an unprivileged process could not raise the hard one again.
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error = error_of([&] { config::write(path, settings(std::string(100, 'h'), "k")); });
    // The limit holds for the whole process, so it goes before any check can report a failure:
    // test output redirected to a file would run into it too.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_signal);

    EXPECT_EQ(error, "cannot write " + path.string() + ": File too large");
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_THAT(entries(home.path()), ElementsAre("config.json"));
}

TEST(ConfigWrite, UnwritableFolderLeavesTheOldFileWhole) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir home;
    const fs::path path = home / "config.json";
    write_file(path, "{}");
    // The folder can still be listed and entered, but nothing in it can be created, renamed or
    // removed. The file itself stays writable, so overwriting it in place would succeed; the error
    // expected below rules that out.
    fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);

    EXPECT_EQ(error_of([&] { config::write(path, settings("h", "k")); }),
              "cannot write " + path.string() + ": Permission denied");
    // Write permission has to return before home goes out of scope, as entries cannot be removed
    // from the folder without it.
    fs::permissions(home.path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_THAT(entries(home.path()), ElementsAre("config.json"));
}

TEST(ConfigWrite, KeepsALinkAndThePermissionsOfTheFile) {
    TempDir home;
    const fs::path real = home / "real.json";
    const fs::path path = home / "config.json";
    write_file(real, "{}");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // The relative target is resolved from the link's own folder, so it means the file next to it.
    fs::create_symlink("real.json", path);

    config::write(path, settings("h", "k"));

    // Renaming a new file onto path itself would leave a regular file here and the old text in
    // real.json.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(real), R"({"host": "h", "key": "k"})");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The link and its target; only the count is compared because the order of the two is
    // unspecified.
    EXPECT_EQ(entries(home.path()).size(), 2u);
}
#endif

}  // namespace
