/*
 * Checks the log through its real outputs: the logging tests write through the macros into a
 * temporary folder while stderr is captured, then compare the file with the console's text or with
 * exact expected lines. The calling function's name is part of a record, so the small senders
 * below give their records a known operation field. Messages that end in a number let the tests
 * prove order and completeness across rotation, holding and threads. Loggers of different channels
 * made for one folder share one file, which is why the tests often log through two of them.
 */
#include "agentV2/log.h"
#include "support/environment.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
    // A final line end adds no empty entry, so the size of the result is the number of records; an
    // empty text gives no lines at all.
    for (std::string line; std::getline(in, line);) {
        // Only where CR LF is the platform's line end. Elsewhere a stray CR stays in the line and
        // makes an exact comparison fail.
        if (line_end == "\r\n" && line.ends_with('\r')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The console's text as the file holds it: the capture reads stderr back as text, which on
// Windows turns CR LF into LF.
std::string as_console(const std::string& file_text) { return std::regex_replace(file_text, std::regex(line_end), "\n"); }

// Named like a registry operation so the operation field can be checked.
void open_resource(const Logger& log, const std::string& message) { LOG_WARNING(log, "{}", message); }
void send(const Logger& log, const std::string& message) { LOG_DEBUG(log, "Send Message: {}", message); }

// The time stamp takes 23 characters (10 for the date, a space, 8 for the time, a comma, 3 for
// milliseconds), and the separator brings the match to 26.
const std::regex line_head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");

TEST(LogLine, HasTheFiveFieldsOnStderrAndInTheFile) {
    TempDir dir;
    // gtest allows one stderr capture at a time, so each start needs its GetCapturedStderr, even
    // in tests that drop the text.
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
    EXPECT_EQ(console, as_console(file));
    // The platform's line end after each record.
    EXPECT_THAT(file, testing::HasSubstr("9600" + line_end));
    // An empty message still leaves its separator, so this record ends in a space before the line
    // end.
    EXPECT_THAT(file, testing::HasSubstr("TestBody - " + line_end));
    EXPECT_THAT(file, testing::EndsWith(" µ" + line_end));

    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    std::smatch head;
    ASSERT_TRUE(std::regex_search(lines[0], head, line_head));
    // regex_search would also accept a time stamp further along, so the position pins it to the
    // start of the line.
    EXPECT_EQ(head.position(0), 0);
    EXPECT_EQ(lines[0].substr(head.length(0)), "agentvisa - WARNING - open_resource - Retry with band rate: 9600");
    std::tm local{};
    std::istringstream time_field(lines[0]);
    ASSERT_TRUE(time_field >> std::get_time(&local, "%Y-%m-%d %H:%M:%S"));
    // Lets mktime work out whether daylight saving applies. With the zero from the initialiser, a
    // summer time would come out an hour off and miss the five seconds allowed below.
    local.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::time(nullptr), std::mktime(&local))), 5.0) << "not the local time";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.{23} - agentvisa - INFO - TestBody - )")));
    // Line breaks and control characters show as escapes: U+0085, two bytes in the message,
    // appears by its code point, and a byte that is not UTF-8 by its value. The printable µ passes
    // unchanged.
    EXPECT_THAT(lines[2], testing::EndsWith(
                              " - agentvisa - ERROR - TestBody - first line\\nsecond line\\r\\x1b[2J\\x7f \\u2028 \\x85 \\xff µ"));
}

// Records of texts and whole numbers are put together without fmt; every record must read as
// fmt writes it, whichever way it went.
TEST(LogLine, MessageReadsAsFmtWritesIt) {
    TempDir dir;
    // Braces in an argument must come through as they are; only those in the format string are
    // placeholders or doubled escapes.
    const std::string text = "a {} b }} {{";
    const std::string_view view = "view";
    // The one value whose negation overflows, so writing the sign and then the negated number
    // would go wrong here.
    const long long most_negative = std::numeric_limits<long long>::min();
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> expected;
    testing::internal::CaptureStderr();
    {
        Logger log = get_logger("agentvisa", dir.path());
        // Pairs fmt's own text with a lambda that logs the same format and arguments. One entry
        // per record keeps expected[i] in step with line i of the file.
        const auto both = [&](std::string written, auto&& log_it) {
            expected.push_back(std::move(written));
            log_it();
        };
        both(fmt::format("plain {{braces}} only"), [&] { LOG_INFO(log, "plain {{braces}} only"); });
        both(fmt::format("{}", text), [&] { LOG_INFO(log, "{}", text); });
        both(fmt::format("{}{}-{}.", view, text, "literal"), [&] { LOG_INFO(log, "{}{}-{}.", view, text, "literal"); });
        both(fmt::format("mid: {} {} {} {}", 0, -17, most_negative, most),
             [&] { LOG_INFO(log, "mid: {} {} {} {}", 0, -17, most_negative, most); });
        // The doubled braces around an empty argument must give "{} c", with the char as a letter
        // and not as its number.
        both(fmt::format("{{{}}} {}", std::string(), 'c'), [&] { LOG_INFO(log, "{{{}}} {}", std::string(), 'c'); });
        // The first three characters, "a {", are padded to six: "[   a {] true".
        both(fmt::format("[{:>6}] {}", text.substr(0, 3), true), [&] { LOG_INFO(log, "[{:>6}] {}", text.substr(0, 3), true); });
        // 2.25 is exact in binary, so one decimal is a tie; the expected text comes from fmt, so
        // its rounding decides.
        both(fmt::format("{:.1f} s", 2.25), [&] { LOG_INFO(log, "{:.1f} s", 2.25); });
        both(fmt::format("{:>4} {}", 7, text), [&] { LOG_INFO(log, "{:>4} {}", 7, text); });
    }
    testing::internal::GetCapturedStderr();
    const auto lines = lines_of(read_file(dir / "orvanta-agent.log"));
    ASSERT_EQ(lines.size(), expected.size());
    // The macros run inside lambdas here, so the operation field reads operator() and not
    // TestBody.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_THAT(lines[i], testing::EndsWith(" - INFO - operator() - " + expected[i]));
}

TEST(LogFile, RestartContinuesTheSameFile) {
    TempDir dir;
    testing::internal::CaptureStderr();
    // This logger is a temporary that is gone when the statement ends, so the next one meets a
    // file that already holds a record and must add to it.
    send(get_logger("agentmqtt", dir.path()), "one");
    send(get_logger("agentmqtt", dir.path()), "two");
    testing::internal::GetCapturedStderr();

    const auto lines = lines_of(read_file(dir / "orvanta-agent.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::EndsWith("DEBUG - send - Send Message: one"));
    EXPECT_THAT(lines[1], testing::EndsWith("DEBUG - send - Send Message: two"));
}

// Record numbers in the order the lines of a log text carry them ("... record 17").
std::vector<int> numbers_of(const std::string& text) {
    std::vector<int> numbers;
    // Takes what follows the last space, so "... record 17" gives 17. A line that does not end in
    // a number makes stoi throw.
    for (const auto& line : lines_of(text)) numbers.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    return numbers;
}

// Two channels take turns writing numbered records into one small file, then the backups are read
// from oldest to newest. Whether records are held or not, the numbers must form one unbroken run.
void expect_rotation_exact(bool held) {
    SCOPED_TRACE(held ? "records held in batches" : "records written one by one");
    TempDir dir;
    constexpr std::uint64_t limit = 400;
    testing::internal::CaptureStderr();
    Logger visa = get_logger("agentvisa", dir.path(), limit);
    Logger mqtt = get_logger("agentmqtt", dir.path(), limit);
    // A record with a three-digit number takes 78 bytes with LF, so five fit (390) and a sixth
    // would pass 400. That makes 40 files for 200 records, of which the newest 31 remain.
    constexpr int records = 200;  // enough to rotate more than 30 times
    constexpr int batch = 7;      // a batch spans rotations
    for (int first = 0; first < records; first += batch) {
        // Destroyed at the end of each pass, which lets the batch go; left empty, it holds nothing
        // and each record goes out by itself.
        std::optional<agent_log::HeldRecords> holding;
        if (held) holding.emplace();
        // The last batch is short: 200 is 28 times 7 plus 4, so it covers 196 to 199.
        for (int i = first; i < std::min(first + batch, records); ++i)
            send(i % 2 ? mqtt : visa, "record " + std::to_string(i));
    }
    testing::internal::GetCapturedStderr();

    const auto live = dir / "orvanta-agent.log";
    EXPECT_TRUE(std::filesystem::exists(dir / "orvanta-agent.log.30"));
    EXPECT_FALSE(std::filesystem::exists(dir / "orvanta-agent.log.31"));

    // Newest last: the live file, then .1, .2 ... hold ever older records, none out of order,
    // none over the limit, and none written into a backup after its rotation.
    // Each backup rotated only for the line that starts the next file, which would have reached
    // the limit.
    std::vector<int> seen;
    std::string older;
    for (int n = 30; n >= 0; --n) {
        const auto path = n == 0 ? live : dir / ("orvanta-agent.log." + std::to_string(n));
        const std::string text = read_file(path);
        EXPECT_LT(text.size(), limit) << path;
        // Adds the length of this file's first line, its end included, to the previous file: 390 +
        // 78 = 468 is past 400. The oldest backup has no predecessor left to compare with.
        if (!older.empty()) EXPECT_GE(older.size() + text.find('\n') + 1, limit) << path;
        const auto numbers = numbers_of(text);
        seen.insert(seen.end(), numbers.begin(), numbers.end());
        older = text;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), records - 1);
    // Compares neighbours rather than counting from 0, because the oldest records went with the
    // dropped backups.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

TEST(LogFile, BothChannelsFollowEachOthersRotationAndKeepThirtyBackups) {
    expect_rotation_exact(false);
    expect_rotation_exact(true);
}

TEST(HeldRecords, GoOutWhenTheHolderLetsGoOrAfterAnotherThreadsRecord) {
    TempDir dir;
    const auto file = dir / "orvanta-agent.log";
    testing::internal::CaptureStderr();
    Logger visa = get_logger("agentvisa", dir.path());
    Logger mqtt = get_logger("agentmqtt", dir.path());
    {
        const agent_log::HeldRecords held;
        send(mqtt, "record 1");
        send(visa, "record 2");
        EXPECT_EQ(read_file(file), "");
        // Another thread's record goes out at once, after the records held before it.
        std::thread([&] { send(mqtt, "record 3"); }).join();
        EXPECT_EQ(numbers_of(read_file(file)), (std::vector<int>{1, 2, 3}));
        // The outer holder is still in force after that flush, so this record is held again.
        send(visa, "record 4");
        {
            const agent_log::HeldRecords inner;
            send(mqtt, "record 5");
        }
        // Only the outermost holder lets go.
        EXPECT_EQ(numbers_of(read_file(file)), (std::vector<int>{1, 2, 3}));
    }
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string text = read_file(file);
    EXPECT_EQ(numbers_of(text), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(console, as_console(text));
}

// A network thread holding the records of each message while a report thread logs: both outputs
// get the same bytes, every record once, each thread's in its order.
TEST(HeldRecords, ThreadsLoggingAtOnceGiveBothOutputsTheSameLines) {
    TempDir dir;
    testing::internal::CaptureStderr();
    Logger visa = get_logger("agentvisa", dir.path());
    Logger mqtt = get_logger("agentmqtt", dir.path());
    constexpr int messages = 300;
    std::thread report([&] {
        for (int i = 0; i < messages; ++i) send(mqtt, "report " + std::to_string(i));
    });
    for (int i = 0; i < messages; ++i) {
        // Each pass holds three records across both channels, and the other thread's records may
        // push them out at any point.
        const agent_log::HeldRecords held;
        for (int k = 0; k < 3; ++k) send(k == 1 ? visa : mqtt, "network " + std::to_string(3 * i + k));
    }
    // Joined before the capture ends, so that the last reports reach the console text as well as
    // the file.
    report.join();
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string text = read_file(dir / "orvanta-agent.log");
    EXPECT_EQ(console, as_console(text));
    std::map<std::string, std::vector<int>> by_thread;
    for (const auto& line : lines_of(text)) {
        // For "... Send Message: network 17" the last space precedes 17 and the one before it
        // precedes "network", so 17 is filed under "network".
        const auto number_at = line.rfind(' ');
        const auto name_at = line.rfind(' ', number_at - 1) + 1;
        by_thread[line.substr(name_at, number_at - name_at)].push_back(std::stoi(line.substr(number_at + 1)));
    }
    // Expects 0 to 899 and 0 to 299. Equality rules out a lost, repeated or swapped record within
    // a thread, while how the two threads interleave stays open.
    std::vector<int> network(3 * messages), reports(messages);
    std::iota(network.begin(), network.end(), 0);
    std::iota(reports.begin(), reports.end(), 0);
    EXPECT_EQ(by_thread["network"], network);
    EXPECT_EQ(by_thread["report"], reports);
}

TEST(HeldRecords, GoOutEarlyWhenLargeOrOld) {
    using namespace std::chrono_literals;
    TempDir dir;
    const auto file = dir / "orvanta-agent.log";
    testing::internal::CaptureStderr();
    Logger log = get_logger("agentmqtt", dir.path());
    {
        const agent_log::HeldRecords held;
        send(log, std::string(70 * 1024, 'x'));
        EXPECT_EQ(lines_of(read_file(file)).size(), 1u) << "a large record is not held";
        send(log, "first");
        std::this_thread::sleep_for(150ms);  // the age after which held records go out
        // By now "first" is past the age limit, so both short records must be in the file although
        // the holder is still alive.
        send(log, "second");
        EXPECT_EQ(lines_of(read_file(file)).size(), 3u) << "an old record is not held";
    }
    testing::internal::GetCapturedStderr();
}

#if !defined(_WIN32)
// A process that exits keeps the held records; one that crashes loses those alone.
TEST(HeldRecordsDeathTest, AnExitWritesThemAndACrashLosesOnlyThem) {
    TempDir dir;
    const auto file = dir / "orvanta-agent.log";
    // Runs in the child process of a death test, so the parent learns the outcome only from the
    // file. The first record is logged before the holder exists and goes out at once.
    auto hold_then = [&](const char* name, void (*end)()) {
        Logger log = get_logger("agentmqtt", dir.path());
        send(log, std::string("written ") + name);
        const agent_log::HeldRecords held;
        send(log, std::string("held ") + name);
        // Neither ending unwinds the stack, so the holder's destructor does not run. std::exit
        // still runs exit handlers and static destructors, which can write the held record;
        // std::abort runs neither.
        end();
    };
    EXPECT_EXIT(hold_then("at exit", [] { std::exit(3); }), testing::ExitedWithCode(3), "");
    EXPECT_DEATH(hold_then("at crash", [] { std::abort(); }), "");
    const std::string text = read_file(file);
    EXPECT_THAT(text, testing::HasSubstr("Send Message: written at exit" + line_end));
    EXPECT_THAT(text, testing::HasSubstr("Send Message: held at exit" + line_end));
    EXPECT_THAT(text, testing::HasSubstr("Send Message: written at crash" + line_end));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("held at crash")));
}
#endif

TEST(LogFile, BelowTheLimitNothingRotates) {
    TempDir dir;
    testing::internal::CaptureStderr();
    Logger log = get_logger("agentvisa", dir.path());
    // About 107 kB in all, which the default limit has to accommodate.
    for (int i = 0; i < 100; ++i) send(log, std::string(1000, 'x'));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(dir / "orvanta-agent.log.1"));
}

TEST(LogFile, UnusableFolderLeavesTheConsoleWorking) {
    TempDir dir;
    // A plain file in the folder's place blocks its creation whatever rights the user has, which a
    // permission change would not do for root.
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
    // A null pointer means the variable is unset, not empty.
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
    // Copied into strings, since the pointer from getenv may go stale once the environment
    // changes.
    const std::string saved_appdata = getenv("APPDATA") ? getenv("APPDATA") : "";
    const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* value) {
            value ? set_environment(name, value) : unset_environment(name);
        };
        set("APPDATA", c.appdata);
        set("XDG_STATE_HOME", c.state);
        set("HOME", c.home);
        // Compared as UTF-8 bytes: string() would go through the ANSI code page on Windows and
        // could lose the name. The copy is needed because u8string has its own character type.
        const std::u8string directory = agent_log::log_directory().u8string();
        EXPECT_EQ(std::string(directory.begin(), directory.end()), c.expected);
    }
    set_environment("APPDATA", saved_appdata);
    set_environment("HOME", saved_home);
    unset_environment("XDG_STATE_HOME");
}

TEST(LogFile, FolderNamedOutsideAscii) {
    TempDir dir;
    // The u8 literal makes the path read the name as UTF-8 on each platform. The test creates
    // neither level, so the logger has to make both.
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"李雷") / "logs";
    testing::internal::CaptureStderr();
    send(get_logger("agentvisa", folder), "one");
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(read_file(folder / "orvanta-agent.log"), testing::EndsWith("Send Message: one" + line_end));
}

}  // namespace
