#include "agentV2/log.h"
#include "support/environment.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using agent_log::get_logger;
using agent_log::Logger;

#if defined(_WIN32)
const std::string line_end = "\r\n";
#else
const std::string line_end = "\n";
#endif

// The lines of a log text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line_end == "\r\n" && line.ends_with('\r')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Named like a registry operation so the operation field can be checked.
void open_resource(const Logger& log, const std::string& message) { LOG_WARNING(log, "{}", message); }
void send(const Logger& log, const std::string& message) { LOG_DEBUG(log, "Send Message: {}", message); }

const std::regex line_head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");

TEST(LogLine, HasTheFiveFieldsOnStderrAndInTheFile) {
    TempDir dir;
    testing::internal::CaptureStderr();
    {
        Logger log = get_logger("agentvisa", dir.path());
        open_resource(log, "Retry with band rate: 9600");
        LOG_INFO(log, "");
        // Whatever a message carries, a record stays one line.
        LOG_ERROR(log, "first line\nsecond line\r\x1b[2J\x7f \xE2\x80\xA8 \xC2\x85 \xff µ");
    }
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string file = read_file(dir / "orvanta-agent.log");
    // The capture reads stderr back as text, which on Windows turns CR LF into LF.
    EXPECT_EQ(console, std::regex_replace(file, std::regex(line_end), "\n"));
    // The platform's line end after each record.
    EXPECT_THAT(file, testing::HasSubstr("9600" + line_end));
    EXPECT_THAT(file, testing::HasSubstr("TestBody - " + line_end));
    EXPECT_THAT(file, testing::EndsWith(" µ" + line_end));

    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    std::smatch head;
    ASSERT_TRUE(std::regex_search(lines[0], head, line_head));
    EXPECT_EQ(head.position(0), 0);
    EXPECT_EQ(lines[0].substr(head.length(0)), "agentvisa - WARNING - open_resource - Retry with band rate: 9600");
    std::tm local{};
    std::istringstream time_field(lines[0]);
    ASSERT_TRUE(time_field >> std::get_time(&local, "%Y-%m-%d %H:%M:%S"));
    local.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::time(nullptr), std::mktime(&local))), 5.0) << "not the local time";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.{23} - agentvisa - INFO - TestBody - )")));
    EXPECT_THAT(lines[2], testing::EndsWith(
                              " - agentvisa - ERROR - TestBody - first line\\nsecond line\\r\\x1b[2J\\x7f \\u2028 \\x85 \\xff µ"));
}

TEST(LogFile, RestartContinuesTheSameFile) {
    TempDir dir;
    testing::internal::CaptureStderr();
    send(get_logger("agentmqtt", dir.path()), "one");
    send(get_logger("agentmqtt", dir.path()), "two");
    testing::internal::GetCapturedStderr();

    const auto lines = lines_of(read_file(dir / "orvanta-agent.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::EndsWith("DEBUG - send - Send Message: one"));
    EXPECT_THAT(lines[1], testing::EndsWith("DEBUG - send - Send Message: two"));
}

TEST(LogFile, BothChannelsFollowEachOthersRotationAndKeepThirtyBackups) {
    TempDir dir;
    constexpr std::uint64_t limit = 400;
    testing::internal::CaptureStderr();
    Logger visa = get_logger("agentvisa", dir.path(), limit);
    Logger mqtt = get_logger("agentmqtt", dir.path(), limit);
    constexpr int records = 200;  // enough to rotate more than 30 times
    for (int i = 0; i < records; ++i) send(i % 2 ? mqtt : visa, "record " + std::to_string(i));
    testing::internal::GetCapturedStderr();

    const auto live = dir / "orvanta-agent.log";
    EXPECT_TRUE(std::filesystem::exists(dir / "orvanta-agent.log.30"));
    EXPECT_FALSE(std::filesystem::exists(dir / "orvanta-agent.log.31"));

    // Newest last: the live file, then .1, .2 ... hold ever older records, none out of order,
    // none over the limit, and none written into a backup after its rotation.
    std::vector<int> seen;
    for (int n = 30; n >= 0; --n) {
        const auto path = n == 0 ? live : dir / ("orvanta-agent.log." + std::to_string(n));
        const std::string text = read_file(path);
        EXPECT_LT(text.size(), limit) << path;
        for (const auto& line : lines_of(text)) {
            seen.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), records - 1);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

TEST(LogFile, BelowTheLimitNothingRotates) {
    TempDir dir;
    testing::internal::CaptureStderr();
    Logger log = get_logger("agentvisa", dir.path());
    for (int i = 0; i < 100; ++i) send(log, std::string(1000, 'x'));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(dir / "orvanta-agent.log.1"));
}

TEST(LogFile, UnusableFolderLeavesTheConsoleWorking) {
    TempDir dir;
    write_file(dir / "blocked", "a file where the folder should be");
    testing::internal::CaptureStderr();
    Logger first = get_logger("agentvisa", dir / "blocked" / "logs");
    Logger second = get_logger("agentmqtt", dir / "blocked" / "logs");
    send(first, "still visible");
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);  // one reason for both channels, then the record
    EXPECT_THAT(lines[0], testing::HasSubstr("cannot open the log file"));
    EXPECT_THAT(lines[0], testing::HasSubstr("console only"));
    EXPECT_THAT(lines[1], testing::EndsWith("Send Message: still visible"));
}

TEST(LogDirectory, FollowsAppdataThenXdgStateThenHome) {
    struct Case {
        const char* appdata;
        const char* state;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Users\\u\\AppData\\Roaming", "/s", "/h", "C:\\Users\\u\\AppData\\Roaming/OrvantaAgent/logs"},
        {nullptr, "/s", "/h", "/s/OrvantaAgent/logs"},
        {nullptr, nullptr, "/h", "/h/.local/state/OrvantaAgent/logs"},
        // A user name outside the ANSI code page, which Windows gives whole only in wide form.
        {"C:\\Users\\李雷\\AppData\\Roaming", nullptr, "/h", "C:\\Users\\李雷\\AppData\\Roaming/OrvantaAgent/logs"},
    };
    const std::string saved_appdata = getenv("APPDATA") ? getenv("APPDATA") : "";
    const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* value) {
            value ? set_environment(name, value) : unset_environment(name);
        };
        set("APPDATA", c.appdata);
        set("XDG_STATE_HOME", c.state);
        set("HOME", c.home);
        const std::u8string directory = agent_log::log_directory().u8string();
        EXPECT_EQ(std::string(directory.begin(), directory.end()), c.expected);
    }
    set_environment("APPDATA", saved_appdata);
    set_environment("HOME", saved_home);
    unset_environment("XDG_STATE_HOME");
}

TEST(LogFile, FolderNamedOutsideAscii) {
    TempDir dir;
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"李雷") / "logs";
    testing::internal::CaptureStderr();
    send(get_logger("agentvisa", folder), "one");
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(read_file(folder / "orvanta-agent.log"), testing::EndsWith("Send Message: one" + line_end));
}

}  // namespace
