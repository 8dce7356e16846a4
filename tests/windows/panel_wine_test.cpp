// The Windows installer and the panel it installs, under wine on a virtual display with a tray
// host, as a lab PC meets them: installed silently, the panel started from its Start-menu entry,
// 启动 pressed, quit from the tray menu, the whole removed silently. scripts/test-windows runs it
// with the installer, the wine prefix, the display and the folder for the screenshot named in
// the environment.
#include "support/broker.h"
#include "support/child_process.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"
#include "windows/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string title = "ORVANTA控制面板";
const std::string uninstall_key = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ORVANTA Agent)";

// What a command printed, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::array<char, 4096> buffer;
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    if (pclose(pipe) != 0) return std::nullopt;
    return text;
}

// The first X window that xdotool finds with `search`, once there is one.
std::optional<std::string> find_window(const std::string& search, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto found = output_of("xdotool search " + search + " 2>/dev/null"); found && !found->empty())
            return found->substr(0, found->find('\n'));
        std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void xdotool(const std::string& arguments) { run("xdotool " + arguments); }

class PanelWineTest : public testing::Test {
protected:
    PanelWineTest()
        : drive_c(fs::path(wine_setting("WINEPREFIX")) / "drive_c"),
          program_folder(drive_c / "Program Files/ORVANTA Agent"),
          start_menu(drive_c / "ProgramData/Microsoft/Windows/Start Menu/Programs"),
          profile(drive_c / "users" / wine_setting("USER")) {
        fs::create_directories(profile / ".agent");
        write_file(profile / ".agent/config.json", R"({"host": "127.0.0.1", "key": "lab-9"})");
        write_file(profile / ".agent/broker.json", R"({"port": )" + std::to_string(broker.port()) + "}");
        // Where a vendor's VISA installation puts its library.
        fs::copy_file(wine_setting("ORVANTA_WINE_VISA"), drive_c / "windows/system32/visa64.dll",
                      fs::copy_options::overwrite_existing);
        write_file(bench / "bench.json", R"({"instruments": [{"resource": "USB0::0x1::0x2::SN000456::INSTR",
            "idn": "ACME,DMM-2,SN000456,1.0\n", "replies": {}}]})");
    }

    std::unique_ptr<ChildProcess> wine(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), wine_setting("ORVANTA_WINE"));
        return std::make_unique<ChildProcess>(arguments, std::vector<std::pair<std::string, std::string>>{
                                                             {"FAKEVISA_CONFIG", windows_path(bench / "bench.json")}});
    }

    // A screenshot of the whole display, kept for a person to look at.
    void screenshot(const std::string& name) {
        const fs::path file = fs::path(wine_setting("ORVANTA_WINE_ARTEFACTS")) / (name + ".png");
        run("xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >'" + file.string() + "' 2>/dev/null");
        std::printf("screenshot: %s\n", file.c_str());
    }

    fs::path drive_c;
    fs::path program_folder;
    fs::path start_menu;
    fs::path profile;
    Broker broker;
    TempDir bench;
};

TEST_F(PanelWineTest, InstalledSilentlyStartedQuitFromTheTrayAndRemoved) {
    auto setup = wine({wine_setting("ORVANTA_WINE_INSTALLER"), "/S", "/AUTOSTART"});
    ASSERT_EQ(setup->wait(300s), 0) << setup->err();
    for (const fs::path& installed :
         {program_folder / "orvanta-agent.exe", program_folder / "orvanta-agentd.exe", program_folder / "uninstall.exe",
          program_folder / "platforms/qwindows.dll", program_folder / "resource/logo.png",
          start_menu / (title + ".lnk"), start_menu / "StartUp" / (title + ".lnk")})
        EXPECT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(wine({"reg", "query", uninstall_key})->wait(60s), 0) << "not listed in Apps & Features";

    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    // As the Start-menu entry starts it: in its program folder.
    auto panel = wine({"start", "/wait", "/d", "C:\\Program Files\\ORVANTA Agent", "orvanta-agent.exe"});
    const auto window = find_window("--onlyvisible --name '^" + title + "$'", 120s);
    ASSERT_TRUE(window) << "no window titled " << title << "\n" << panel->err();

    // 启动 is the second stop of the keyboard's focus chain, after the tab bar.
    xdotool("windowactivate --sync " + *window);
    xdotool("key --window " + *window + " --delay 200 Tab space");
    EXPECT_EQ(client.next(60s), R"({"agentKey": "lab-9", "serialNumbers": ["SN000456"], "tag": "report"})")
        << "no report after 启动";
    std::this_thread::sleep_for(1s);  // the status line follows the connection
    screenshot("panel-under-wine");

    // The tray icon is the only client of the tray host; its menu's second entry is 退出.
    const auto tray = find_window("--class trayer", 10s);
    ASSERT_TRUE(tray);
    const auto icon = find_window("--all --onlyvisible --class explorer.exe", 30s);
    ASSERT_TRUE(icon) << "no tray icon";
    xdotool("mousemove --window " + *icon + " 8 8 click 3");
    std::this_thread::sleep_for(1s);
    xdotool("key --delay 200 Down Down Return");
    const auto question = find_window("--onlyvisible --name '^提示$'", 30s);
    ASSERT_TRUE(question) << "no 确定退出？ box";
    xdotool("key --window " + *question + " y");
    EXPECT_EQ(panel->wait(60s), 0) << panel->err();

    auto removal = wine({"C:\\Program Files\\ORVANTA Agent\\uninstall.exe", "/S"});
    ASSERT_EQ(removal->wait(120s), 0) << removal->err();
    // The uninstaller runs on as a copy of itself in the temporary folder.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (fs::exists(program_folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(fs::exists(program_folder));
    EXPECT_FALSE(fs::exists(start_menu / (title + ".lnk")));
    EXPECT_FALSE(fs::exists(start_menu / "StartUp" / (title + ".lnk")));
    EXPECT_EQ(wine({"reg", "query", uninstall_key})->wait(60s), 1) << "still listed in Apps & Features";
    // The user's settings and log stay.
    EXPECT_TRUE(fs::exists(profile / ".agent/config.json"));
    EXPECT_TRUE(fs::exists(profile / "AppData/Roaming/OrvantaAgent/logs/orvanta-agent.log"));
}

}  // namespace
