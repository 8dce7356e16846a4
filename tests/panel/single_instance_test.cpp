// One control panel per user: in process, and as the real program started twice.
#include "qt_support.h"
#include "panel/single_instance.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QApplication>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, ASecondOneAsksTheFirstToComeForward) {
    test_application();
    TempDir scope;
    const QString folder = QString::fromStdString(scope.path().string());
    SingleInstance first(folder);
    EXPECT_FALSE(first.another_runs());
    int requests = 0;
    QObject::connect(&first, &SingleInstance::activation_requested, [&] { ++requests; });

    SingleInstance second(folder);
    EXPECT_TRUE(second.another_runs());
    EXPECT_TRUE(second.handed_over());
    EXPECT_TRUE(wait_until([&] { return requests == 1; }));

    TempDir elsewhere;
    SingleInstance other_user(QString::fromStdString(elsewhere.path().string()));
    EXPECT_FALSE(other_user.another_runs());
}

TEST(SingleInstance, TheSecondPanelProcessEndsWithStatusZeroAndTheFirstRunsOn) {
    TempDir home;
    // The real program carries no suppressions for the platform plugin's leaks; its exit status
    // is what counts here.
    const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    const std::vector<std::pair<std::string, std::string>> environment{
        {"HOME", home.path().string()},
        {"APPDATA", (home / "appdata").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}};
    ChildProcess first({ORVANTA_PANEL}, environment);
    // The panel writes the settings file once it is up, after it has begun to listen.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(home / ".agent/config.json") && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(first.wait(0ms)) << first.err();
        std::this_thread::sleep_for(50ms);
    }
    ChildProcess second({ORVANTA_PANEL}, environment);
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    EXPECT_FALSE(first.wait(0ms));
}

}  // namespace
