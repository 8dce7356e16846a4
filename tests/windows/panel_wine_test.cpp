// The Windows installer and the panel it installs, under wine on a virtual display with a tray
// host, as a lab PC meets them: installed silently, the panel started from its Start-menu entry,
// 启动 pressed, quit from the tray menu, the whole removed silently; and an installed 1.0.0 with
// its panel running, upgraded silently and through the wizard, then removed while the panel runs.
// scripts/test-windows runs it with the installers, the new one's files, the wine prefix, the
// display and the folder for the screenshots named in the environment.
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
#include <regex>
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
          profile(drive_c / "users" / wine_setting("USER")),
          log_file(profile / "AppData/Roaming/OrvantaAgent/logs/orvanta-agent.log") {
        fs::remove_all(profile / ".agent");  // what an earlier test left
        fs::create_directories(profile / ".agent");
        write_file(profile / ".agent/config.json", settings);
        write_file(profile / ".agent/broker.json", R"({"port": )" + std::to_string(broker.port()) + "}");
        // Where a vendor's VISA installation puts its library.
        fs::copy_file(wine_setting("ORVANTA_WINE_VISA"), drive_c / "windows/system32/visa64.dll",
                      fs::copy_options::overwrite_existing);
        write_file(bench / "bench.json", R"({"instruments": [{"resource": "USB0::0x1::0x2::SN000456::INSTR",
            "idn": "ACME,DMM-2,SN000456,1.0\n", "replies": {}}]})");
    }

    // A panel a failed test left running would answer for the next one.
    ~PanelWineTest() override { wine({"taskkill", "/F", "/IM", "orvanta-agent.exe"})->wait(30s); }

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

    // The process number in the status file of the panel's agent, once there is one.
    std::optional<long> status_process(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            for (const auto& entry : fs::directory_iterator(profile / ".agent")) {
                if (entry.path().extension() != ".status") continue;
                std::smatch match;
                const std::string text = read_file(entry.path());
                if (std::regex_search(text, match, std::regex(R"("pid": (\d+))"))) return std::stol(match[1]);
            }
            std::this_thread::sleep_for(250ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    bool status_file_present() {
        for (const auto& entry : fs::directory_iterator(profile / ".agent"))
            if (entry.path().extension() == ".status") return true;
        return false;
    }

    // The installed version as Apps & Features lists it, and how many entries name its uninstaller.
    std::string listed_version() {
        return output_of(wine_setting("ORVANTA_WINE") + " reg query '" + uninstall_key + "' /v DisplayVersion 2>/dev/null")
            .value_or("");
    }
    int uninstall_entries() {
        const std::string listing = output_of(wine_setting("ORVANTA_WINE") +
                                              R"( reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null)")
                                        .value_or("");
        const std::string entry = R"(QuietUninstallString    REG_SZ    "C:\Program Files\ORVANTA Agent\uninstall.exe" /S)";
        int count = 0;
        for (auto at = listing.find(entry); at != std::string::npos; at = listing.find(entry, at + 1)) ++count;
        return count;
    }

    void install(const std::string& installer, std::vector<std::string> options) {
        options.insert(options.begin(), wine_setting(installer.c_str()));
        const auto started = std::chrono::steady_clock::now();
        auto setup = wine(options);
        ASSERT_EQ(setup->wait(300s), 0) << setup->err();
        std::printf("%s %s: %.1f s\n", installer.c_str(), options.size() > 1 ? options[1].c_str() : "",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }

    // Removed silently: the program folder goes (the uninstaller runs on as a copy of itself in the
    // temporary folder), and so do the entries and the key; the user's settings and log stay.
    void expect_removed_silently() {
        auto removal = wine({"C:\\Program Files\\ORVANTA Agent\\uninstall.exe", "/S"});
        ASSERT_EQ(removal->wait(120s), 0) << removal->err();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (fs::exists(program_folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(250ms);
        EXPECT_FALSE(fs::exists(program_folder));
        EXPECT_FALSE(fs::exists(start_menu / (title + ".lnk")));
        EXPECT_FALSE(fs::exists(start_menu / "StartUp" / (title + ".lnk")));
        EXPECT_EQ(wine({"reg", "query", uninstall_key})->wait(60s), 1) << "still listed in Apps & Features";
        EXPECT_EQ(read_file(profile / ".agent/config.json"), settings);
        EXPECT_TRUE(fs::exists(log_file));
    }

    fs::path drive_c;
    fs::path program_folder;
    fs::path start_menu;
    fs::path profile;
    fs::path log_file;
    const std::string settings = R"({"host": "127.0.0.1", "key": "lab-9"})";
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

    // The form places its buttons at fixed points; 启动 is the left one below the settings.
    xdotool("mousemove --window " + *window + " 277 185 click 1");
    EXPECT_EQ(client.next(60s), R"({"agentKey": "lab-9", "serialNumbers": ["SN000456"], "tag": "report"})")
        << "no report after 启动";
    std::this_thread::sleep_for(1s);  // the status line follows the connection
    screenshot("panel-under-wine");

    // One panel per user: a second one hands over to the first and ends.
    auto second = wine({"start", "/wait", "/d", "C:\\Program Files\\ORVANTA Agent", "orvanta-agent.exe"});
    EXPECT_EQ(second->wait(60s), 0) << second->err();
    EXPECT_EQ(output_of("xdotool search --onlyvisible --name '^" + title + "$' | wc -l").value_or(""), "1\n");

    // The tray icon is the tray host's only client; its menu holds 显示 above 退出.
    const auto icon = find_window("--onlyvisible --class explorer.exe", 30s);
    ASSERT_TRUE(icon) << "no tray icon";
    xdotool("mousemove --window " + *icon + " 8 8 sleep 0.5 mousedown 3 sleep 0.2 mouseup 3");
    const auto menu = find_window("--onlyvisible --name '^orvanta-agent$'", 30s);
    ASSERT_TRUE(menu) << "no tray menu";
    const auto size = output_of("xdotool getwindowgeometry --shell " + *menu + " | grep -E '^(WIDTH|HEIGHT)=' | cut -d= -f2");
    ASSERT_TRUE(size);
    int width = 0, height = 0;
    std::sscanf(size->c_str(), "%d %d", &width, &height);
    xdotool("mousemove --window " + *menu + " " + std::to_string(width / 2) + " " + std::to_string(height * 3 / 4) +
            " sleep 0.3 click 1");
    const auto question = find_window("--onlyvisible --name '^提示$'", 30s);
    ASSERT_TRUE(question) << "no 确定退出？ box";
    xdotool("windowfocus --sync " + *question + " sleep 0.3 key y");
    EXPECT_EQ(panel->wait(60s), 0) << panel->err();

    expect_removed_silently();
}

// 1.0.0 installed for all users with the panel at login, the panel running its agent as a login
// starts it; 1.0.1 installed silently over it, then removed while its panel runs.
TEST_F(PanelWineTest, SilentUpgradeOverARunningPanelKeepsWhatWasChosenAndRemovalEndsThePanelFirst) {
    install("ORVANTA_WINE_OLD_INSTALLER", {"/S", "/AUTOSTART"});
    ASSERT_THAT(listed_version(), testing::HasSubstr("1.0.0"));
    ASSERT_TRUE(fs::exists(program_folder / "retired/only-in-1.0.0.txt"));
    MqttClient client(broker.port());
    client.subscribe("resultTestTopic");
    auto old_panel = wine({"start", "/wait", "/d", "C:\\Program Files\\ORVANTA Agent", "orvanta-agent.exe", "--autostart"});
    ASSERT_TRUE(client.next(60s)) << "the 1.0.0 panel's agent never reported\n" << old_panel->err();
    ASSERT_TRUE(find_window("--onlyvisible --class explorer.exe", 30s)) << "no tray icon";
    const auto old_process = status_process(30s);
    ASSERT_TRUE(old_process) << "no status file";
    const auto old_log_size = fs::file_size(log_file);

    // Ended as a confirmed quit ends it, the old panel withdraws its status file: for a while
    // (the installation) there is none. Ended by force, it would stay until the new agent
    // replaces it. Wine replaces a file by moving the old one away first, so one look that
    // finds none could fall into a report's rewrite: two in a row, 50 ms apart, cannot.
    auto setup = wine({wine_setting("ORVANTA_WINE_INSTALLER"), "/S"});
    std::optional<int> setup_status;
    int looks_without_status = 0;
    bool withdrawn = false;
    const auto setup_deadline = std::chrono::steady_clock::now() + 300s;
    while (!(setup_status = setup->wait(50ms)) && std::chrono::steady_clock::now() < setup_deadline) {
        looks_without_status = status_file_present() ? 0 : looks_without_status + 1;
        withdrawn = withdrawn || looks_without_status >= 2;
    }
    ASSERT_EQ(setup_status, 0) << setup->err();
    EXPECT_TRUE(withdrawn) << "the 1.0.0 panel ended without withdrawing its status file";
    EXPECT_EQ(old_panel->wait(30s), 0) << "the 1.0.0 panel did not end";
    while (client.next(1s)) {
    }  // what the 1.0.0 panel's agent sent before it ended
    EXPECT_EQ(read_file(program_folder / "orvanta-agent.exe"), read_file(fs::path(wine_setting("ORVANTA_WINE_FILES")) / "orvanta-agent.exe"))
        << "the panel's program was not replaced";
    EXPECT_FALSE(fs::exists(program_folder / "retired")) << "a file only 1.0.0 had is left";
    EXPECT_THAT(listed_version(), testing::HasSubstr("1.0.1"));
    EXPECT_EQ(uninstall_entries(), 1);
    EXPECT_TRUE(fs::exists(start_menu / (title + ".lnk")));
    EXPECT_TRUE(fs::exists(start_menu / "StartUp" / (title + ".lnk"))) << "the StartUp entry chosen for 1.0.0 is gone";
    EXPECT_FALSE(fs::exists(program_folder / "orvanta-agent-start.lnk"));
    EXPECT_EQ(read_file(profile / ".agent/config.json"), settings);
    EXPECT_GE(fs::file_size(log_file), old_log_size);

    // Back with the new programs, its agent started as before, in the tray.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<long> new_process;
    do new_process = status_process(1s);
    while ((!new_process || *new_process == *old_process) && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(new_process && *new_process != *old_process) << "the panel's agent did not start again";
    EXPECT_TRUE(client.next(60s)) << "no report from the panel started again";
    EXPECT_TRUE(find_window("--onlyvisible --class explorer.exe", 30s)) << "no tray icon";
    EXPECT_FALSE(find_window("--onlyvisible --name '^" + title + "$'", 0s)) << "the window is shown";

    // Removed while it runs: the panel ends first, withdrawing its status file.
    expect_removed_silently();
    EXPECT_FALSE(status_file_present()) << "the panel did not end cleanly before its removal";
}

// The wizard over 1.0.0 whose panel runs with its agent stopped: every page as it comes (the
// StartUp entry shows chosen), and the panel is back as it was, its window open.
TEST_F(PanelWineTest, UpgradeThroughTheWizardKeepsTheStartUpEntryAndStartsThePanelAsItWas) {
    install("ORVANTA_WINE_OLD_INSTALLER", {"/S", "/AUTOSTART"});
    auto old_panel = wine({"start", "/wait", "/d", "C:\\Program Files\\ORVANTA Agent", "orvanta-agent.exe"});
    const auto window = find_window("--onlyvisible --name '^" + title + "$'", 120s);
    ASSERT_TRUE(window) << "no window titled " << title << "\n" << old_panel->err();

    auto setup = wine({wine_setting("ORVANTA_WINE_INSTALLER")});
    // 下一步 on the directory page, 安装 on the components page, 关闭 after the files.
    const auto press_return = [&](const std::string& page) {
        const auto wizard = find_window("--onlyvisible --name '安装'", 60s);
        ASSERT_TRUE(wizard) << "no wizard at its " << page << " page\n" << setup->err();
        xdotool("windowfocus --sync " + *wizard + " sleep 0.5 key Return");
    };
    press_return("directory");
    std::this_thread::sleep_for(1s);
    screenshot("upgrade-wizard-components");
    press_return("components");
    EXPECT_EQ(old_panel->wait(60s), 0) << "the 1.0.0 panel did not end cleanly";
    // The panel comes back as the last step; then the wizard can be closed.
    EXPECT_TRUE(find_window("--onlyvisible --name '^" + title + "$'", 60s)) << "the panel did not come back with its window";
    std::optional<int> status;
    for (int attempt = 0; attempt < 30 && !status; ++attempt) {
        if (const auto wizard = find_window("--onlyvisible --name '安装'", 0s))
            xdotool("windowfocus --sync " + *wizard + " sleep 0.3 key Return");
        status = setup->wait(2s);
    }
    ASSERT_EQ(status, 0) << setup->err();

    EXPECT_THAT(listed_version(), testing::HasSubstr("1.0.1"));
    EXPECT_TRUE(fs::exists(start_menu / "StartUp" / (title + ".lnk"))) << "the StartUp entry chosen for 1.0.0 is gone";
    EXPECT_FALSE(fs::exists(program_folder / "retired"));
    EXPECT_FALSE(status_file_present()) << "the agent was started, which it was not before";
    expect_removed_silently();
}

}  // namespace
