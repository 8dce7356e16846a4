// The control panel program as a desktop session meets it: asked for its usage without a display,
// and ended from outside (a signal, the display gone) while its agent runs.
#include "support/broker.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class PanelEnd : public testing::Test {
protected:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    Environment environment(const std::string& platform, const std::string& display = "") {
        // The real program carries no suppressions for the platform plugin's leaks.
        const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        return {{"HOME", home.path().string()},
                {"APPDATA", (home / "appdata").string()},
                {"QT_QPA_PLATFORM", platform},
                {"DISPLAY", display},
                {"ORVANTA_VISA_LIBRARY", "builtin"},
                {"ORVANTA_VISA_RESOURCES", "/dev/null"},
                {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}};
    }

    // A panel started at login against `broker`, once its agent is connected.
    std::unique_ptr<ChildProcess> connected_panel(const Broker& broker, const Environment& environment) {
        std::filesystem::create_directories(home / ".agent");
        write_file(home / ".agent/config.json", R"({"host": "127.0.0.1", "key": "lab-7"})");
        write_file(home / ".agent/broker.json", R"({"port": )" + std::to_string(broker.port()) + "}");
        auto panel = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANTA_PANEL, "--autostart"}, environment);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (status_file().value_or("").find(R"("state": "connected")") == std::string::npos) {
            if (panel->wait(0ms) || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the panel's agent did not connect: " << panel->err();
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return panel;
    }

    std::optional<std::string> status_file() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(home / ".agent", error))
            if (entry.path().extension() == ".status") return read_file(entry.path());
        return std::nullopt;
    }

    TempDir home;
};

TEST_F(PanelEnd, HelpNeedsNoDisplay) {
    // The platform that needs a display, and none there.
    ChildProcess help({ORVANTA_PANEL, "--help"}, environment("xcb"));
    EXPECT_EQ(help.wait(30s), 0) << help.err();
    EXPECT_THAT(help.out(), HasSubstr("Usage: orvanta-agent [--autostart]"));
    EXPECT_EQ(help.err(), "");
    EXPECT_FALSE(std::filesystem::exists(home / "appdata"));  // no log folder made
}

// As a confirmed quit from the tray: status 0, the status file gone, without a question.
TEST_F(PanelEnd, ASignalEndsItAsAQuitDoes) {
    Broker broker;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        auto panel = connected_panel(broker, environment("offscreen"));
        panel->signal(number);
        EXPECT_EQ(panel->wait(30s), 0) << panel->err();
        EXPECT_EQ(status_file(), std::nullopt);
    }
}

// The X server ending with the desktop session takes the panel with it, and its status file.
TEST_F(PanelEnd, TheDisplayGoneTakesTheStatusFileWithIt) {
    // The server names a free display once it listens there.
    ChildProcess server({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!server.out().ends_with("\n") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(server.out().ends_with("\n")) << server.err();
    const std::string display = ":" + server.out().substr(0, server.out().size() - 1);
    Broker broker;
    auto panel = connected_panel(broker, environment("xcb", display));
    server.signal(SIGTERM);
    EXPECT_TRUE(panel->wait(30s).has_value()) << panel->err();
    EXPECT_EQ(status_file(), std::nullopt);
}

}  // namespace
