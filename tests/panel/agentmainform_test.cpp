// The panel controller on the offscreen platform: settings file, run states, message boxes,
// device table, tray icon and quit. Sessions run against simulated instruments, and against a
// real broker where one must connect.

#include "agentV2/supervisor/key_lock.h"
#include "agentmainform.h"
#include "panel/link_display.h"
#include "panel/tray_mark.h"
#include "qt_support.h"
#include "support/broker.h"
#include "support/fake_instruments.h"
#include "support/log_capture.h"
#include "support/mqtt_client.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QHeaderView>
#include <QHelpEvent>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QPointer>
#include <QStandardItemModel>
#include <QToolTip>

#include <mosquitto.h>

#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;

// What the panel writes when it finds no settings file, byte for byte.
const char* const default_settings = R"({"host": "", "key": ""})";

// The identity is a comma-separated reply such as "ACME,PS-1,A123,1.0\n"; the device table shows
// its first three fields.
fake::Instrument instrument(const std::string& resource, const std::string& identity) {
    fake::Instrument i;
    i.resource_name = resource;
    i.identity = identity;
    return i;
}

// Captures what the panel writes to standard output.
class CapturedStdout {
public:
    // Swaps the buffer behind std::cout and keeps the old one. Output that bypasses std::cout is
    // not caught.
    CapturedStdout() : saved(std::cout.rdbuf(captured.rdbuf())) {}
    // Puts the old buffer back before captured is destroyed, or std::cout would go on writing to a
    // dead buffer.
    ~CapturedStdout() { std::cout.rdbuf(saved); }
    std::string text() const { return captured.str(); }

private:
    // Must be declared before saved, whose initialiser already uses this stream's buffer.
    std::ostringstream captured;
    std::streambuf* saved;
};

// Runs the real panel in a temporary home folder against simulated instruments. A test first sets
// up the settings file, options, backoff or broker, then calls make_panel(), which hands the
// options over. Message boxes are answered by plans made before the action that opens them, and
// one without a plan fails the test in TearDown.
class Panel : public testing::Test {
protected:
    void SetUp() override {
        // Must come before the panel is made, which looks for its settings under HOME. Otherwise a
        // test would touch the settings of whoever runs it.
        qputenv("HOME", QByteArray::fromStdString(home.path().string()));
        options.broker.port = free_loopback_port();  // nothing listens: sessions start and fail quietly
        // Frequent reports keep the tests that wait for instruments to be identified short.
        options.report_period = 50ms;
        // The flag is read on each call, not when the options are built, so a test can make the
        // library vanish or return while the panel exists.
        options.resource_manager = [this]() -> std::unique_ptr<visa::ResourceManager> {
            if (no_visa_library)
                throw visa::Error(visa::status::VI_ERROR_LIBRARY_NFOUND, "No VISA library could be loaded.");
            return lab.factory()();
        };
    }

    void TearDown() override {
        // Its threads would otherwise go on into the next tests.
        if (panel && panel->session()) panel->session()->stop();
        // Boxes are checked at the end, so one that opened unnoticed during a test still fails it,
        // with its title and text.
        for (const SeenBox& box : boxes.unexpected())
            ADD_FAILURE() << "unexpected message box: " << box.title.toStdString() << ": "
                          << box.text.toStdString();
    }

    // Replaces an earlier panel, so references to that one become invalid. The old panel's session
    // is not stopped here; a test that makes several panels stops it itself.
    AgentMainForm& make_panel() {
        panel = std::make_unique<AgentMainForm>(nullptr, options, backoff);
        return *panel;
    }

    // Call this before make_panel(), which passes on the port chosen here. Killing the broker
    // afterwards keeps the port, so a test can start with nobody listening and bring the broker up
    // later.
    void use_broker() {
        broker = std::make_unique<Broker>();
        options.broker.port = broker->port();
    }

    std::filesystem::path settings_file() const { return home / ".agent/config.json"; }

    // Creates the folder too, because the panel that would otherwise make it usually does not
    // exist yet.
    void write_settings(const std::string& text) {
        std::filesystem::create_directories(settings_file().parent_path());
        write_file(settings_file(), text);
    }

    // The click runs the whole start before it returns, including any warning box. Plan the answer
    // first and check the outcome right after.
    void start_with(const QString& host, const QString& key) {
        panel->host->setText(host);
        panel->key->setText(key);
        panel->startButton->click();
    }

    // The confirmation box opens inside the click, so its answer has to be planned beforehand.
    void stop_confirmed() {
        boxes.plan(BoxAnswers::press(QMessageBox::Ok));
        panel->stopButton->click();
    }

    // The label and both buttons compared as one, so a test notices a state where the text has
    // changed but a button has not. The output operator makes a mismatch readable.
    struct Status {
        QString text;
        QString style;
        bool start_enabled;
        bool stop_enabled;
        bool operator==(const Status&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Status& s) {
            return out << s.text.toStdString() << " [" << s.style.toStdString() << "] start "
                       << s.start_enabled << " stop " << s.stop_enabled;
        }
    };
    // Before the first start: no colour, and different from the red stopped state that follows a
    // stop.
    static inline const Status initial{"启动/停止", "", true, false};
    static inline const Status started{"启动", "color:green;", false, true};
    static inline const Status connecting{"连接中…", "color:orange;", false, true};

    // Started, whatever the link: connecting, connected or waiting to retry.
    bool running() const {
        // Without a broker the label can move from connecting to retrying at any time, so tests
        // that only need a started agent accept each of these texts.
        const QString text = panel->statusLabel->text();
        return !panel->startButton->isEnabled() && panel->stopButton->isEnabled() &&
               (text == "连接中…" || text == "无法连接服务器，重试中…" || text == "连接已中断，重连中…" ||
                text == "启动");
    }
    static inline const Status stopped{"停止", "color:red;", true, false};

    Status status() const {
        return {panel->statusLabel->text(), panel->statusLabel->styleSheet(), panel->startButton->isEnabled(),
                panel->stopButton->isEnabled()};
    }

    // Null when the view has no model or one of another type.
    QStandardItemModel* table() const { return qobject_cast<QStandardItemModel*>(panel->deviceTableView->model()); }

    // Copies the texts out, so the rows can still be compared after a refresh has replaced the
    // model.
    std::vector<std::vector<QString>> table_rows() const {
        std::vector<std::vector<QString>> rows;
        for (int r = 0; r < table()->rowCount(); ++r) {
            rows.emplace_back();
            for (int c = 0; c < table()->columnCount(); ++c) rows.back().push_back(table()->item(r, c)->text());
        }
        return rows;
    }

    // First among the members, so the application exists before the message box helper and any
    // widget.
    QApplication& app = test_application();
    TempDir home;
    fake::FakeInstruments lab;
    // Atomic, so a session thread may read it while the test changes it.
    std::atomic<bool> no_visa_library{false};
    AgentMqtt::Options options;
    BackoffOptions backoff;
    std::unique_ptr<Broker> broker;
    BoxAnswers boxes;  // before the panel: construction may ask already
    // Declared last and so destroyed first, while the broker, the instruments and the home folder
    // it uses still exist.
    std::unique_ptr<AgentMainForm> panel;
};

// --- construction and the settings file -------------------------------------------------------

TEST_F(Panel, ConstructionCreatesDefaultSettingsAndShowsTheTrayIcon) {
    AgentMainForm& p = make_panel();

    EXPECT_EQ(read_file(settings_file()), default_settings);
    EXPECT_EQ(p.settings_path(), QString::fromStdString(home.path().string()) + "/.agent/config.json");
    EXPECT_TRUE(p.host->text().isEmpty());
    EXPECT_TRUE(p.key->text().isEmpty());
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(p.session(), nullptr);
    // Construction leaves the window hidden; showing it is up to the caller.
    EXPECT_FALSE(p.isVisible());

    ASSERT_NE(p.tray(), nullptr);
    EXPECT_TRUE(p.tray()->isVisible());
    // Owned by the panel, like the two actions below, so they go away with it.
    EXPECT_EQ(p.tray()->parent(), &p);
    EXPECT_EQ(p.tray()->toolTip(), "ORVANTA控制面板");
    EXPECT_FALSE(p.tray()->icon().isNull());
    ASSERT_NE(p.tray()->contextMenu(), nullptr);
    const QList<QAction*> actions = p.tray()->contextMenu()->actions();
    // Ends the test if the count is wrong, since both actions are then reached by index.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "显示");
    EXPECT_EQ(actions[1]->text(), "退出");
    EXPECT_EQ(actions[0]->parent(), &p);
    EXPECT_EQ(actions[1]->parent(), &p);

    EXPECT_FALSE(p.windowIcon().isNull());
    EXPECT_FALSE(p.logoLabel->pixmap(Qt::ReturnByValue).isNull());

    // Nothing may be wired by object name: every connection is made by the controller.
    for (int i = 0; i < p.metaObject()->methodCount(); ++i)
        EXPECT_FALSE(p.metaObject()->method(i).name().startsWith("on_")) << p.metaObject()->method(i).name().data();
}

TEST_F(Panel, HandWrittenSettingsFillTheFieldsAndStayAsTheyAre) {
    // Holds its own line breaks, an unknown member and two escapes. The fields must show the
    // decoded text, and the file must keep each byte, which rewriting the parsed settings would
    // not do.
    const std::string text = "{\n  \"key\": \"agent-\\u00e9\",\n  \"comment\": [1, 2],\n  \"host\": \"broker\\\"1\"\n}\n";
    write_settings(text);
    AgentMainForm& p = make_panel();

    EXPECT_EQ(p.host->text(), "broker\"1");
    EXPECT_EQ(p.key->text(), "agent-é");
    EXPECT_EQ(read_file(settings_file()), text);
}

// One settings file the panel cannot use in full, with what each field should still show and what
// the warning should say.
struct BadSettings {
    const char* name;
    std::string content;  // "<folder>": a folder stands where the file should be
    const char* host;
    const char* key;
    const char* mentioned;  // a word the warning must hold besides the path
    const char* detail;     // the system's own message, after the reason in Chinese; "" for none
};

// Adds the parameter through WithParamInterface because Panel already derives from testing::Test;
// TestWithParam would bring in a second copy of that base.
class UnusableSettings : public Panel, public testing::WithParamInterface<BadSettings> {};

TEST_P(UnusableSettings, WarnAndLeaveTheFileUntouched) {
    const BadSettings& bad = GetParam();
    if (bad.content == "<folder>")
        std::filesystem::create_directories(settings_file());
    else
        write_settings(bad.content);
    // Planned before construction, although the box opens only later from the event loop.
    boxes.plan(BoxAnswers::press(QMessageBox::Close));

    AgentMainForm& p = make_panel();

    // The warning comes once the event loop runs, over the window the entry has shown by then.
    ASSERT_TRUE(wait_until([&] { return boxes.seen().size() == 1; }));
    const SeenBox& box = boxes.seen()[0];
    EXPECT_EQ(box.parent, &p);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, "警告");
    const std::string text = box.text.toStdString();
    EXPECT_THAT(text, HasSubstr(settings_file().string()));
    EXPECT_THAT(text, HasSubstr(bad.mentioned));
    // The reason in Chinese comes first, then the heading for details, then the system's own
    // message. Cases without a system message skip this check.
    if (*bad.detail) {
        EXPECT_LT(text.find(bad.mentioned), text.find("详细信息："));
        EXPECT_LT(text.find("详细信息："), text.find(bad.detail));
    }
    // The fields are judged separately: with {"host": 5, "key": "k"} the host stays empty, but the
    // key is still filled in.
    EXPECT_EQ(p.host->text(), bad.host);
    EXPECT_EQ(p.key->text(), bad.key);
    if (bad.content == "<folder>")
        EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
    else
        EXPECT_EQ(read_file(settings_file()), bad.content);
}

// The first text breaks off after a comma, and an empty file counts as invalid JSON too. When both
// members are unusable, one warning names them together.
INSTANTIATE_TEST_SUITE_P(
    Panel, UnusableSettings,
    testing::Values(BadSettings{"NotJson", R"({"host": "h", )", "", "", "原因：文件内容不是有效的 JSON", "invalid JSON"},
                    BadSettings{"EmptyFile", "", "", "", "原因：文件内容不是有效的 JSON", "invalid JSON"},
                    BadSettings{"Folder", "<folder>", "", "", "原因：该位置上是文件夹", "a folder"},
                    BadSettings{"NotAnObject", R"(["h", "k"])", "", "", "JSON", ""},
                    BadSettings{"HostNotText", R"({"host": 5, "key": "k"})", "", "k", "host", ""},
                    BadSettings{"KeyMissing", R"({"host": "h"})", "h", "", "key", ""},
                    BadSettings{"BothNull", R"({"host": null, "key": null})", "", "", "host、key", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Panel, StartUpWarningStandsCentredOverTheShownWindow) {
    write_settings("not JSON");
    QRect box_frame;
    // The frame has to be measured while the box is open, so the answer does it just before
    // pressing Close.
    boxes.plan([&](QMessageBox* box) {
        box_frame = box->frameGeometry();
        box->button(QMessageBox::Close)->click();
    });
    AgentMainForm& p = make_panel();
    p.move(300, 200);
    p.show();

    ASSERT_TRUE(wait_until([&] { return boxes.seen().size() == 1; }));
    const QPoint offset = box_frame.center() - p.frameGeometry().center();
    // Allows a few pixels of difference between the two centres.
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << ", " << offset.y();
}

// Qt's own texts read in Chinese where the system has Qt's translations; the form's stay as the
// form writes them (the form tests check every one under the same application).
TEST_F(Panel, StandardButtonsReadInChinese) {
    // Built directly, never shown: the button texts already come from the loaded translation.
    QMessageBox box(QMessageBox::Question, "提示", "确定退出？",
                    QMessageBox::Ok | QMessageBox::Close | QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
    EXPECT_EQ(box.button(QMessageBox::Close)->text(), "关闭");
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "是(&Y)");
    EXPECT_EQ(box.button(QMessageBox::No)->text(), "否(&N)");
    EXPECT_EQ(make_panel().confirmButton->text(), "确定");
}

// The substitute CJK font at the form's sizes, on the test screen's 100 dpi.
TEST_F(Panel, EveryTextFitsItsLabel) {
    AgentMainForm& p = make_panel();
    // Shown, and events processed for each tab below, because labels get their final size only
    // once their page has been laid out.
    p.show();
    for (int tab = 0; tab < p.tabWidget->count(); ++tab) {
        p.tabWidget->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        for (const QLabel* label : p.tabWidget->widget(tab)->findChildren<QLabel*>()) {
            // Holds a picture, not text to measure.
            if (label == p.logoLabel) continue;
            const QRect room = label->contentsRect();
            const QFontMetrics metrics(label->font());
            // A wrapping label may use several lines, so its height at the given width counts; for
            // the others the width of the single line does.
            if (label->wordWrap())
                EXPECT_LE(label->heightForWidth(room.width()), room.height()) << label->objectName().toStdString();
            else
                EXPECT_LE(metrics.horizontalAdvance(label->text()), room.width()) << label->objectName().toStdString();
        }
    }
    // And every status the link can show.
    p.tabWidget->setCurrentIndex(0);
    const QFontMetrics metrics(p.statusLabel->font());
    for (const char* text : {"连接中…", "无法连接服务器，重试中…", "连接已中断，重连中…", "启动", "停止"})
        EXPECT_LE(metrics.horizontalAdvance(text), p.statusLabel->contentsRect().width()) << text;
}

// --- start ------------------------------------------------------------------------------------

class EmptyField : public Panel, public testing::WithParamInterface<std::pair<const char*, const char*>> {};

// The refusal comes before the first side effect: no settings saved, no line printed, no session
// made and the status unchanged.
TEST_P(EmptyField, StartWarnsAndWritesNothing) {
    // Differs from what is typed, so an unwanted save would show in the file.
    write_settings(R"({"host": "old", "key": "old"})");
    make_panel();
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    CapturedStdout out;

    start_with(GetParam().first, GetParam().second);

    ASSERT_EQ(boxes.seen().size(), 1u);
    const SeenBox& box = boxes.seen()[0];
    EXPECT_EQ(box.parent, panel.get());
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, "警告");
    EXPECT_EQ(box.text, "服务器地址/认证标识，不能为空！");
    EXPECT_EQ(box.buttons, QMessageBox::Close);
    EXPECT_EQ(read_file(settings_file()), R"({"host": "old", "key": "old"})");
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(panel->session(), nullptr);
    EXPECT_EQ(out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Panel, EmptyField,
                         testing::Values(std::pair{"", "agent-1"}, std::pair{"127.0.0.1", ""}, std::pair{"", ""}));

// Follows a successful start through its effects: the printed line, the saved file, the status and
// the session's settings.
TEST_F(Panel, StartPrintsSavesAndEntersTheStartedStateWithANewSession) {
    // The same settings, hand-formatted: the start writes them anyway.
    write_settings("{ \"host\" : \"   \", \"key\" : \"agent-1\" }");
    make_panel();
    CapturedStdout out;

    panel->startButton->click();  // a host of blanks counts as filled

    // The host's three blanks, one separating space and the key, which makes four spaces in front
    // of agent-1.
    EXPECT_EQ(out.text(), "    agent-1\n");
    EXPECT_EQ(read_file(settings_file()), R"({"host": "   ", "key": "agent-1"})");
    // The broker port has no listener, yet the status right after the click is still connecting: a
    // failed attempt is reported later.
    EXPECT_EQ(status(), connecting);
    ASSERT_NE(panel->session(), nullptr);
    EXPECT_EQ(panel->session()->settings().host, "   ");
    // The key itself is the topic the agent listens on, which is why the key tests below are
    // strict about its characters.
    EXPECT_EQ(panel->session()->settings().subscribe_topic, "agent-1");
    EXPECT_EQ(panel->session()->settings().publish_topic, "resultTestTopic");
    EXPECT_THAT(boxes.seen(), IsEmpty());
}

// Launched at login: filled settings start the agent with the window left hidden; otherwise, or
// when the start is refused, the window comes up as from the menu.
TEST_F(Panel, AtLoginItStartsByItselfAndStaysInTheTray) {
    write_settings(R"({"host": "127.0.0.1", "key": "agent-1"})");
    make_panel();
    panel->start_at_login();
    EXPECT_EQ(status(), connecting);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(read_file(settings_file()), R"({"host": "127.0.0.1", "key": "agent-1"})");
    // Stopped by hand, because the next make_panel() replaces this panel and TearDown reaches only
    // the last one.
    panel->session()->stop();

    write_settings(R"({"host": "127.0.0.1", "key": ""})");
    make_panel();
    panel->start_at_login();
    // An empty key at login opens the window without a warning box, unlike a click on the start
    // button with the same fields.
    EXPECT_EQ(status(), initial);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_THAT(boxes.seen(), IsEmpty());

    write_settings(R"({"host": "127.0.0.1", "key": "a+b"})");
    make_panel();
    // A key that is filled in but unusable is a refused start: it gives both the warning and the
    // window.
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    panel->start_at_login();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("“+”、“#”或“*”"));
    EXPECT_EQ(status(), initial);
    EXPECT_TRUE(panel->isVisible());
}

// Covers a failure from each of the two states a start can begin in, since the panel has to return
// to the one it came from.
TEST_F(Panel, SessionThatCannotBeCreatedWarnsAndGoesBackToThePriorState) {
    make_panel();
    // Set after construction: the library is looked for when a session is created, not when the
    // panel is.
    no_visa_library = true;
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    start_with("127.0.0.1", "agent-1");

    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Warning);
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("VI_ERROR_LIBRARY_NFOUND"));
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(panel->session(), nullptr);
    // The settings are saved before the session is created, so they stay saved although the start
    // fails.
    EXPECT_EQ(read_file(settings_file()), R"({"host": "127.0.0.1", "key": "agent-1"})");

    // From the stopped state, the stopped session stays the current one.
    no_visa_library = false;
    panel->startButton->click();
    stop_confirmed();
    const std::shared_ptr<SessionSupervisor> first = panel->session();
    ASSERT_NE(first, nullptr);
    no_visa_library = true;
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    panel->startButton->click();

    // The first warning, the stop confirmation and the second warning.
    EXPECT_EQ(boxes.seen().size(), 3u);
    EXPECT_EQ(status(), stopped);
    // The failed start must not drop the stopped session or put an empty one in its place.
    EXPECT_EQ(panel->session(), first);
}

TEST_F(Panel, AnUnusableBrokerFileWarnsWithTheReasonAndStartsNothing) {
    make_panel();
    // The port of the file counts: nothing listens on it.
    write_file(home / ".agent/broker.json", R"({"port": )" + std::to_string(free_loopback_port()) +
                                                R"(, "username": "lab", "password": "secret"})");
    ::chmod((home / ".agent/broker.json").c_str(), 0644);
    // The file is readable by others (0644) although it holds a password, so the start is refused
    // and the warning names the command that puts it right. With mode 0600 the same content is
    // accepted below.
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    start_with("127.0.0.1", "agent-1");

    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Warning);
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("broker.json"));
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("chmod 600"));
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(panel->session(), nullptr);

    ::chmod((home / ".agent/broker.json").c_str(), 0600);
    start_with("127.0.0.1", "agent-1");
    // Still one box: the second start raised no new warning.
    EXPECT_EQ(boxes.seen().size(), 1u);
    EXPECT_NE(status(), initial);
    EXPECT_NE(panel->session(), nullptr);
}

// Without a home folder nothing is read or written, rather than a folder made under /.
TEST_F(Panel, WithoutHomeItWarnsAndWritesNothing) {
    qputenv("HOME", "");
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    make_panel();
    // The warning from construction waits for the event loop, whereas the one from the start below
    // has been seen by the time the click returns.
    ASSERT_TRUE(wait_until([&] { return boxes.seen().size() == 1; }));
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("HOME is not set"));

    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    start_with("127.0.0.1", "agent-1");
    ASSERT_EQ(boxes.seen().size(), 2u);
    EXPECT_THAT(boxes.seen()[1].text.toStdString(), HasSubstr("HOME is not set"));
    EXPECT_EQ(status(), initial);
    // An empty home joined with /.agent would name a folder directly under the root.
    EXPECT_FALSE(std::filesystem::exists("/.agent"));
}

// --- keys --------------------------------------------------------------------------------------

struct KeyCase {
    const char* key;
    // A part of the text that tells this refusal from the others.
    const char* reason;  // in the warning
};

class UnusableKey : public Panel, public testing::WithParamInterface<KeyCase> {};

// The key is checked before anything is saved or printed, so a refused one leaves the earlier
// settings, the status and the output alone.
TEST_P(UnusableKey, IsRefusedWithTheReasonAndNothingIsSaved) {
    write_settings(R"({"host": "old", "key": "old"})");
    make_panel();
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    CapturedStdout out;

    start_with("127.0.0.1", QString::fromUtf8(GetParam().key));

    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen()[0].title, "警告");
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr(GetParam().reason));
    EXPECT_EQ(read_file(settings_file()), R"({"host": "old", "key": "old"})");
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(panel->session(), nullptr);
    EXPECT_EQ(out.text(), "");
}

// In an MQTT subscription + and # are wildcards, so such a key would receive messages meant for
// others. A key of blanks is refused, although a host of blanks is accepted.
INSTANTIATE_TEST_SUITE_P(Panel, UnusableKey,
                         testing::Values(KeyCase{"lab/+", "“+”、“#”或“*”"}, KeyCase{"#", "“+”、“#”或“*”"},
                                         KeyCase{"team+1", "“+”、“#”或“*”"}, KeyCase{"a#b", "“+”、“#”或“*”"},
                                         KeyCase{"*", "“+”、“#”或“*”"},
                                         KeyCase{"orvanta-link-probe/x", "“orvanta-link-probe”开头"},
                                         KeyCase{"   ", "空白字符"}, KeyCase{"lab\t1", "不允许的字符"}));

// Doubtful keys are only warned about: the agent starts after the box is closed and uses the key
// exactly as typed, blanks included.
TEST_F(Panel, AKeyABrokerMayMistakeIsShownExactlyAndKept) {
    make_panel();
    const std::pair<const char*, const char*> cases[] = {
        {" lab1", "开头或结尾含有空白字符"}, {"lab1 ", "开头或结尾含有空白字符"}, {"lab.7", "把“/”映射为“.”"}};
    for (const auto& [key, warning] : cases) {
        SCOPED_TRACE(key);
        boxes.plan(BoxAnswers::press(QMessageBox::Close));
        start_with("127.0.0.1", key);
        ASSERT_FALSE(boxes.seen().empty());
        // The quotes around the key make a leading or trailing blank visible.
        EXPECT_THAT(boxes.seen().back().text.toStdString(), HasSubstr(std::string("'") + key + "'"));
        EXPECT_THAT(boxes.seen().back().text.toStdString(), HasSubstr(warning));
        EXPECT_TRUE(running()) << status();
        EXPECT_EQ(panel->session()->settings().subscribe_topic, key);
        // Stops again so that the next key starts from a stopped panel. Its confirmation box is
        // recorded too, which is why the checks look at the last box seen.
        stop_confirmed();
    }
}

TEST_F(Panel, AKeyAnotherAgentServesIsRefused) {
    make_panel();
    // Held until the end of the test, so the start finds the key taken. The holder is this very
    // process, hence its own process id in the message.
    KeyLock other_agent(home / ".agent", "agent-1");
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    start_with("127.0.0.1", "agent-1");

    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("认证标识 'agent-1' 已由本机上的另一个客户端程序"));
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("进程 " + std::to_string(::getpid())));
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(panel->session(), nullptr);
}

// --- the link ---------------------------------------------------------------------------------

// The colour of the tray icon's mark, by name: inside the dot, clear of the hollow and the bar.
std::string mark_of(const QIcon& icon) {
    // An icon may return a smaller picture than asked for, so the sample point is a fraction of
    // the real size: (48, 40) in a 64 by 64 picture.
    const QImage picture = icon.pixmap(64, 64).toImage();
    const QColor seen = picture.pixelColor(picture.width() * 3 / 4, picture.height() * 5 / 8);
    const int hue = seen.hsvHue();
    // Must come before the hue checks: a colour without hue, such as grey, reports -1 and would
    // pass for red.
    if (seen.hsvSaturation() < 128) return "none";
    if (hue >= 90 && hue <= 150) return "green";
    if (hue >= 25 && hue <= 50) return "orange";
    // Red lies at both ends of the hue circle, so it needs two ranges.
    if (hue <= 10 || hue >= 350) return "red";
    return "hue " + std::to_string(hue);
}

// A serial port that answers nothing holds its probe for seconds. A start after a stop lets go of
// the stopped agent, whose registry may still wait for such a probe: the window never waits with it.
TEST_F(Panel, AStartAfterAStopNeverWaitsForTheStoppedAgentsProbe) {
    // Shared with the probes: the new agent's probe may still ask for the gate after the test.
    struct Gate {
        // Guards both flags; the probe, the test and the watchdog each take it before touching
        // them.
        std::mutex mutex;
        std::condition_variable changed;
        // Set by the probe once it is about to block, so the test knows that a probe is really
        // being held.
        bool probing = false;
        // Releases the held probes; once set it stays set, so a later probe passes straight
        // through.
        bool open = false;
    };
    const auto gate = std::make_shared<Gate>();
    fake::Instrument silent = instrument("ASRL1::INSTR", "ACME,PS-1,A123,1.0\n");
    // Runs before the instrument replies and blocks there until the gate opens. It holds its own
    // reference to the gate, which therefore outlives the test body if a probe still needs it.
    silent.before_reply = [gate](const std::string&) {
        std::unique_lock lock(gate->mutex);
        gate->probing = true;
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    lab.set_instruments({silent});
    const auto open_gate = [&] {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    // Opens the gate should the start wait for the probe, so that the test ends either way.
    std::atomic<bool> started_again = false;
    std::atomic<bool> opened_for_the_start = false;
    // Gives the test 30 seconds. If the gate is still closed by then, it notes whether the second
    // start was still pending and opens the gate itself, so a start that waits for the probe fails
    // the test instead of hanging it.
    std::thread watchdog([&] {
        std::unique_lock lock(gate->mutex);
        if (!gate->changed.wait_for(lock, 30s, [&] { return gate->open; })) {
            opened_for_the_start = !started_again;
            gate->open = true;
            gate->changed.notify_all();
        }
    });

    use_broker();
    make_panel();
    start_with("127.0.0.1", "agent-1");
    // Stopping earlier would miss the case: the probe has to be blocked when the agent is stopped.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(gate->mutex);
        return gate->probing;
    }));
    stop_confirmed();
    // Until the stopped agent's threads have let go of it: the window holds the last reference.
    const bool let_go = wait_until([&] { return panel->session().use_count() == 1 && panel->session()->current_session().use_count() == 2; });
    panel->startButton->click();
    // Set after the click has returned; the watchdog reads it to tell a blocked start from a
    // merely slow test.
    started_again = true;

    // Opened only after the second start, which therefore ran while the old probe was still held.
    open_gate();
    watchdog.join();
    // Checked only here, after the gate is open and the watchdog joined, because a failed ASSERT
    // leaves the test at once.
    ASSERT_TRUE(let_go);
    EXPECT_FALSE(opened_for_the_start);
    EXPECT_EQ(status(), connecting);
}

// Takes one agent through connecting, connected, broken, reconnected and stopped, and compares
// label, tooltips and tray colour at the stages.
TEST_F(Panel, TheStatusFollowsTheLinkAndTheTrayTooltipSaysTheSame) {
    use_broker();
    const QString broker_name = QStringLiteral("127.0.0.1:%1").arg(broker->port());
    make_panel();
    EXPECT_EQ(mark_of(panel->tray()->icon()), "red");  // nothing runs yet
    start_with("127.0.0.1", "agent-1");
    EXPECT_EQ(status(), connecting);
    EXPECT_EQ(panel->statusLabel->toolTip(), "正在连接 MQTT 服务器 " + broker_name + "。");
    EXPECT_EQ(mark_of(panel->tray()->icon()), "orange");

    ASSERT_TRUE(wait_until([&] { return status() == started; }));
    EXPECT_EQ(panel->statusLabel->toolTip(), "已连接到 MQTT 服务器 " + broker_name + "。");
    EXPECT_EQ(panel->tray()->toolTip(), "ORVANTA控制面板\n运行状态：启动\n已连接到 MQTT 服务器 " + broker_name + "。");
    EXPECT_EQ(mark_of(panel->tray()->icon()), "green");

    // Ends the broker under a live connection, so the panel has to report a lost link and not one
    // that never came up.
    broker->kill();
    ASSERT_TRUE(wait_until([&] { return panel->statusLabel->text() == "连接已中断，重连中…"; }));
    EXPECT_EQ(panel->statusLabel->styleSheet(), "color:orange;");
    EXPECT_EQ(mark_of(panel->tray()->icon()), "orange");
    // How the end shows depends on how the socket fails, so either sentence is accepted, followed
    // by the details.
    EXPECT_THAT(panel->statusLabel->toolTip().toStdString(),
                testing::ContainsRegex("^(MQTT 服务器关闭了连接。|与 MQTT 服务器的连接中断。)\n详细信息："));
    EXPECT_TRUE(panel->tray()->toolTip().startsWith("ORVANTA控制面板\n运行状态：连接已中断，重连中…\n"));

    // Hovered while retrying: the tooltip on screen counts down, in the desktop's tooltip colours
    // rather than the label's, and follows the link when it comes back.
    QCursor::setPos(panel->statusLabel->mapToGlobal(QPoint(2, 2)));
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), panel->statusLabel->mapToGlobal(QPoint(2, 2)));
    // Sent directly, so the test does not depend on the hover delay or on a real pointer.
    QCoreApplication::sendEvent(panel->statusLabel, &hover);
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), panel->statusLabel->toolTip());
    int tips = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // qtooltip_label is the object name Qt gives its own tooltip window, which is found among
        // the top-level widgets.
        if (widget->objectName() != "qtooltip_label" || !widget->isVisible()) continue;
        ++tips;
        // The label has an orange style sheet at this point, which a tooltip could inherit from
        // it.
        EXPECT_EQ(widget->palette().color(QPalette::WindowText), QToolTip::palette().color(QPalette::ToolTipText));
    }
    EXPECT_EQ(tips, 1);
    const QString first = QToolTip::text();
    // Only the countdown changes the text here, as the broker is still down, so a change shows
    // that the visible tooltip is being refreshed.
    EXPECT_TRUE(wait_until([&] { return QToolTip::text() != first; }, 5s));
    broker->start();
    // The wait is long because the next attempt comes only when the current retry delay has run
    // out.
    ASSERT_TRUE(wait_until([&] { return status() == started; }, 60s));
    // Qt may have hidden the tooltip by itself in the meantime; its text matters only if it is
    // still on screen.
    if (QToolTip::isVisible()) {
        EXPECT_EQ(QToolTip::text(), "已连接到 MQTT 服务器 " + broker_name + "。");
    }
    stop_confirmed();
    EXPECT_EQ(status(), stopped);
    EXPECT_FALSE(QToolTip::isVisible());
    EXPECT_EQ(panel->tray()->toolTip(), "ORVANTA控制面板\n运行状态：停止");
    EXPECT_EQ(mark_of(panel->tray()->icon()), "red");
}

// The mark sits in the lower right corner of the logo, of any size; the rest of the logo stays.
TEST(TrayMark, EachStateHasItsMarkOnTheLogo) {
    // Pixmaps need a running application, and this test has no fixture to provide one.
    test_application();
    for (QSize size : {QSize(64, 64), QSize(22, 22), QSize(5, 7)}) {
        SCOPED_TRACE(size.width());
        QPixmap logo(size);
        logo.fill(Qt::blue);
        const std::pair<LinkMark, const char*> cases[] = {
            {LinkMark::connected, "green"}, {LinkMark::waiting, "orange"}, {LinkMark::stopped, "red"}};
        for (const auto& [mark, colour] : cases) {
            const QPixmap marked = marked_logo(logo, mark);
            EXPECT_EQ(marked.size(), size);
            // The corner opposite the mark must keep the logo's own colour.
            EXPECT_EQ(marked.toImage().pixelColor(0, 0), QColor(Qt::blue));
            // At 5 by 7 pixels only the size and the untouched corner are checked, as the mark is
            // too small to sample for its colour.
            if (size.width() >= 22) EXPECT_EQ(mark_of(QIcon(marked)), colour);
        }
    }
}

// What `orvanta-agentd --status` reads of a panel: its link while started, nothing once stopped
// (or quit, below).
TEST_F(Panel, KeepsAStatusFileWhileStarted) {
    use_broker();
    make_panel();
    // The path depends on the key, so agents with different keys have files of their own.
    const std::filesystem::path file = KeyLock::status_path(home / ".agent", "agent-1");
    start_with("127.0.0.1", "agent-1");
    ASSERT_TRUE(wait_until([&] { return status() == started; }));
    // Waited for separately, since the file need not change at the same moment as the label.
    ASSERT_TRUE(wait_until([&] { return read_file(file).find(R"("state": "connected")") != std::string::npos; }));
    EXPECT_THAT(read_file(file), HasSubstr(R"("program": "orvanta-agent", "pid": )" + std::to_string(::getpid()) +
                                           R"(, "key": "agent-1", "broker": "127.0.0.1:)" +
                                           std::to_string(broker->port()) + "\""));
    stop_confirmed();
    // Already gone when the click returns, so no later reader takes the stopped agent for a
    // running one.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Panel, AnUnreachableBrokerNeverShowsGreenAndIsReachedWhenItComes) {
    use_broker();
    // Reserves a port that the panel will use while nobody listens on it, until the broker starts
    // there again below.
    broker->kill();
    // Short delays let several retries fit into the test; they have to be set before make_panel().
    backoff = {100ms, 300ms};
    make_panel();
    start_with("127.0.0.1", "agent-1");
    bool green = false;
    // Notes on each poll whether green has shown up, so even a brief appearance between two
    // retries is remembered.
    auto retried = [&] {
        green = green || panel->statusLabel->text() == "启动";
        return panel->statusLabel->text() == "无法连接服务器，重试中…";
    };
    ASSERT_TRUE(wait_until(retried));
    EXPECT_THAT(panel->statusLabel->toolTip().toStdString(), HasSubstr("无法连接到 MQTT 服务器。\n详细信息："));
    EXPECT_THAT(panel->statusLabel->toolTip().toStdString(), HasSubstr("Connection refused"));
    // Several retries go by, none of them green.
    wait_until([&] { return retried() && false; }, 1500ms);
    // The wait above can never succeed, because its condition ends in false; it serves to keep
    // polling for the full 1.5 seconds.
    EXPECT_FALSE(green);

    broker->start();
    EXPECT_TRUE(wait_until([&] { return status() == started; }, 60s));
}

TEST(LinkView, TheLabelTellsNeverConnectedFromLostAndTheTooltipCountsDown) {
    LinkView view("h:1883");
    // The view is handed each point in time, so the countdown is tested with made-up moments and
    // no waiting.
    const auto t0 = LinkView::Clock::now();
    auto shown = [&](std::chrono::milliseconds later = 0ms) { return view.display(t0 + later); };
    EXPECT_EQ(shown().text, "连接中…");
    EXPECT_EQ(shown().style, "color:orange;");
    EXPECT_EQ(shown().tooltip, "正在连接 MQTT 服务器 h:1883。");

    const LinkEnd refused{LinkEnd::Kind::unreachable, MOSQ_ERR_ERRNO,
                          "cannot connect to the MQTT broker h:1883: Connection refused"};
    // The delay is rounded up: 2.5 seconds read as 3. After 1.6 seconds 0.9 remain, which read as
    // 1, so the text does not reach 0 early.
    view.follow({LinkStatus::State::retrying, refused, 2500ms, false}, t0);
    EXPECT_TRUE(view.counting_down());
    EXPECT_EQ(shown().text, "无法连接服务器，重试中…");
    EXPECT_EQ(shown().style, "color:orange;");
    EXPECT_EQ(shown().tooltip, "无法连接到 MQTT 服务器。\n"
                               "详细信息：cannot connect to the MQTT broker h:1883: Connection refused\n"
                               "3 秒后重新连接。");
    EXPECT_THAT(shown(1600ms).tooltip.toStdString(), testing::EndsWith("\n1 秒后重新连接。"));
    // A new attempt keeps the label and the last reason, and only the countdown gives way to a
    // note that it is reconnecting. Otherwise the label would flicker with each retry.
    view.follow({LinkStatus::State::connecting, {}, 0ms, false}, t0 + 2500ms);
    EXPECT_FALSE(view.counting_down());
    EXPECT_EQ(shown().text, "无法连接服务器，重试中…");
    EXPECT_THAT(shown().tooltip.toStdString(), testing::EndsWith("Connection refused\n正在重新连接…"));

    view.follow({LinkStatus::State::connected, {}, 0ms, false}, t0);
    EXPECT_EQ(shown().text, "启动");
    EXPECT_EQ(shown().style, "color:green;");
    EXPECT_EQ(shown().tooltip, "已连接到 MQTT 服务器 h:1883。");

    const LinkEnd closed{LinkEnd::Kind::closed, MOSQ_ERR_CONN_LOST, "the MQTT broker h:1883 closed the connection"};
    // The same retrying state as before, but after a connection, so the label now says
    // interrupted. The flag at the end adds the hint that another client may be using the same
    // key.
    view.follow({LinkStatus::State::retrying, closed, 1000ms, true}, t0);
    EXPECT_EQ(shown().text, "连接已中断，重连中…");
    EXPECT_EQ(shown().tooltip, "MQTT 服务器关闭了连接。\n"
                               "详细信息：the MQTT broker h:1883 closed the connection\n"
                               "1 秒后重新连接。\n"
                               "可能有另一个客户端正在使用相同的认证标识。");
}

// The sentence depends on kind and code together: a TLS error gets the same text whether the link
// was unreachable or lost, and a refusal is told apart by the broker's return code.
TEST(LinkView, EachCauseIsToldInChineseWithItsDetailAfterIt) {
    struct Case {
        LinkEnd end;
        const char* said;
    };
    const Case cases[] = {
        {{LinkEnd::Kind::unreachable, MOSQ_ERR_ERRNO, "x"}, "无法连接到 MQTT 服务器。"},
        {{LinkEnd::Kind::unreachable, MOSQ_ERR_EAI, "x"}, "找不到 MQTT 服务器：无法解析服务器地址。"},
        {{LinkEnd::Kind::unreachable, MOSQ_ERR_TLS, "x"}, "与 MQTT 服务器建立加密连接（TLS）失败，请检查证书和加密设置。"},
        {{LinkEnd::Kind::lost, MOSQ_ERR_TLS, "x"}, "与 MQTT 服务器建立加密连接（TLS）失败，请检查证书和加密设置。"},
        {{LinkEnd::Kind::refused, 4, "x"}, "MQTT 服务器拒绝了连接：用户名或密码错误（返回码 4）。"},
        {{LinkEnd::Kind::refused, 5, "x"}, "MQTT 服务器拒绝了连接：未获授权（返回码 5）。"},
        {{LinkEnd::Kind::refused, 2, "x"}, "MQTT 服务器拒绝了连接：认证标识不被接受（返回码 2）。"},
        {{LinkEnd::Kind::keep_alive, MOSQ_ERR_KEEPALIVE, "x"}, "MQTT 服务器在保活时间内没有响应。"},
        {{LinkEnd::Kind::closed, MOSQ_ERR_CONN_LOST, "x"}, "MQTT 服务器关闭了连接。"},
        {{LinkEnd::Kind::lost, MOSQ_ERR_ERRNO, "x"}, "与 MQTT 服务器的连接中断。"},
        {{LinkEnd::Kind::subscription_refused, 0, "x"}, "MQTT 服务器拒绝了认证标识的订阅。"},
        {{LinkEnd::Kind::deaf, 0, "x"}, "MQTT 服务器不再向本地客户端程序转发消息。"},
    };
    // The detail is always x, so only the Chinese sentence varies between the cases.
    for (const Case& c : cases) EXPECT_EQ(end_text(c.end), QString(c.said) + "\n详细信息：x");
}

// Empty parts leave out their whole line: without a detail there is no trailing line break, and
// without a status only the window's name remains.
TEST(LinkView, TheTrayTooltipNamesTheWindowAndTheStatus) {
    EXPECT_EQ(tray_tooltip("ORVANTA控制面板", "启动", "x"), "ORVANTA控制面板\n运行状态：启动\nx");
    EXPECT_EQ(tray_tooltip("ORVANTA控制面板", "停止", ""), "ORVANTA控制面板\n运行状态：停止");
    EXPECT_EQ(tray_tooltip("ORVANTA控制面板", "", ""), "ORVANTA控制面板");
}

// --- saving -----------------------------------------------------------------------------------

struct SaveCase {
    const char* name;
    // A pointer to a member of the generated form class, so a table made before any panel exists
    // can still name the button to click.
    QPushButton* Ui_MainWindow::*button;
    const char* file_after;  // nullptr: untouched
    bool visible_after;
};

class SaveButtons : public Panel, public testing::WithParamInterface<SaveCase> {};

// The three buttons differ in two ways, saving and hiding, and the table covers each. An empty
// host is no obstacle to saving, only to starting.
TEST_P(SaveButtons, SaveOrNotAndHideOrNot) {
    const SaveCase& c = GetParam();
    write_settings(R"({"host": "h", "key": "k"})");
    AgentMainForm& p = make_panel();
    p.show();
    p.host->setText("");
    p.key->setText("agent-\u00e9");

    (p.*c.button)->click();

    EXPECT_EQ(read_file(settings_file()), c.file_after ? c.file_after : R"({"host": "h", "key": "k"})");
    EXPECT_EQ(p.isVisible(), c.visible_after);
    EXPECT_TRUE(p.tray()->isVisible());
    // What was typed stays, also once the window is shown again.
    p.show();
    EXPECT_EQ(p.host->text(), "");
    EXPECT_EQ(p.key->text(), "agent-é");
}

// Confirm saves and hides, Cancel only hides, Apply only saves.
INSTANTIATE_TEST_SUITE_P(
    Panel, SaveButtons,
    testing::Values(SaveCase{"Confirm", &Ui_MainWindow::confirmButton, R"({"host": "", "key": "agent-\u00e9"})", false},
                    SaveCase{"Cancel", &Ui_MainWindow::cancelButton, nullptr, false},
                    SaveCase{"Apply", &Ui_MainWindow::applyButton, R"({"host": "", "key": "agent-\u00e9"})", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Panel, SavingWhileStartedChangesTheFileButNotTheSession) {
    make_panel();
    start_with("127.0.0.1", "agent-1");
    panel->host->setText("localhost");
    panel->applyButton->click();

    EXPECT_EQ(read_file(settings_file()), R"({"host": "localhost", "key": "agent-1"})");
    // A running session keeps the settings it was started with; the edited host counts from the
    // next start.
    EXPECT_EQ(panel->session()->settings().host, "127.0.0.1");
    EXPECT_TRUE(running()) << status();
}

class SaveFailure : public Panel, public testing::WithParamInterface<SaveCase> {};

// A failed save stops whatever the button does next: Confirm does not hide the window, and Start
// makes no session. What was typed stays, so the user can try again.
TEST_P(SaveFailure, WarnsWithTheReasonAndChangesNothingElse) {
    const SaveCase& c = GetParam();
    AgentMainForm& p = make_panel();
    p.show();
    // A folder where the file should be: it cannot be opened for writing.
    std::filesystem::remove(settings_file());
    // Construction has already written a settings file, so it is removed first. No rights are
    // changed, so the failure does not depend on the user running the test.
    std::filesystem::create_directory(settings_file());
    boxes.plan(BoxAnswers::press(QMessageBox::Close));
    p.host->setText("127.0.0.1");
    p.key->setText("agent-1");

    (p.*c.button)->click();

    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen()[0].title, "警告");
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr(settings_file().string()));
    EXPECT_THAT(boxes.seen()[0].text.toStdString(), HasSubstr("原因"));
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(status(), initial);
    EXPECT_EQ(p.session(), nullptr);
    EXPECT_EQ(p.host->text(), "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(Panel, SaveFailure,
                         testing::Values(SaveCase{"Confirm", &Ui_MainWindow::confirmButton, nullptr, true},
                                         SaveCase{"Apply", &Ui_MainWindow::applyButton, nullptr, true},
                                         SaveCase{"Start", &Ui_MainWindow::startButton, nullptr, true}),
                         [](const auto& info) { return info.param.name; });

// --- stop -------------------------------------------------------------------------------------

struct StopAnswer {
    const char* name;
    BoxAnswers::Answer answer;
    // Makes the test framework print the case by name, as the answer itself has no useful printed
    // form.
    friend void PrintTo(const StopAnswer& a, std::ostream* out) { *out << a.name; }
};

class UnconfirmedStop : public Panel, public testing::WithParamInterface<StopAnswer> {};

// Anything but a press on OK must leave the very same session running, not stop it and start
// another.
TEST_P(UnconfirmedStop, LeavesTheSessionRunning) {
    make_panel();
    start_with("127.0.0.1", "agent-1");
    const std::shared_ptr<SessionSupervisor> session = panel->session();
    boxes.plan(GetParam().answer);

    panel->stopButton->click();

    ASSERT_EQ(boxes.seen().size(), 1u);
    const SeenBox& box = boxes.seen()[0];
    EXPECT_EQ(box.parent, panel.get());
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.title, "确认");
    EXPECT_EQ(box.text, "是否停止？");
    EXPECT_EQ(box.buttons, QMessageBox::Ok | QMessageBox::Close);
    // The default is the harmless button, so pressing Enter without reading does not stop the
    // agent.
    EXPECT_EQ(box.default_button, QMessageBox::Close);
    EXPECT_TRUE(running()) << status();
    EXPECT_EQ(panel->session(), session);
}

// Enter belongs here because it presses the default button, Close.
INSTANTIATE_TEST_SUITE_P(Panel, UnconfirmedStop,
                         testing::Values(StopAnswer{"Close", BoxAnswers::press(QMessageBox::Close)},
                                         StopAnswer{"Escape", BoxAnswers::key(Qt::Key_Escape)},
                                         StopAnswer{"Enter", BoxAnswers::key(Qt::Key_Return)},
                                         StopAnswer{"CloseControl", BoxAnswers::close_control()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Panel, StartStopStartRunsTwoSessionsOneAfterTheOther) {
    use_broker();
    make_panel();
    start_with("127.0.0.1", "agent-1");
    // Held by the test so that its reference count can be followed after the panel has moved on.
    const std::shared_ptr<SessionSupervisor> first = panel->session();
    // Its threads hold it while they run.
    EXPECT_GT(first.use_count(), 1);

    stop_confirmed();
    EXPECT_EQ(status(), stopped);
    // A stop does not release the session; the next successful start replaces it.
    EXPECT_EQ(panel->session(), first);

    panel->key->setText("agent-2");
    panel->startButton->click();
    EXPECT_TRUE(running()) << status();
    ASSERT_NE(panel->session(), first);
    EXPECT_EQ(panel->session()->settings().subscribe_topic, "agent-2");
    // The stopped session's threads end; only this test still holds it.
    EXPECT_TRUE(wait_until([&] { return first.use_count() == 1; }));
}

// --- devices ----------------------------------------------------------------------------------

TEST_F(Panel, DeviceTabShowsHeadersAndNoRowsWhenNothingRuns) {
    make_panel();
    // Remembered to show that filling the table does not change how the view may be edited.
    const auto triggers = panel->deviceTableView->editTriggers();
    panel->tabWidget->setCurrentIndex(1);

    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->rowCount(), 0);
    ASSERT_EQ(table()->columnCount(), 3);
    EXPECT_EQ(table()->horizontalHeaderItem(0)->text(), "品牌");
    EXPECT_EQ(table()->horizontalHeaderItem(1)->text(), "设备型号");
    EXPECT_EQ(table()->horizontalHeaderItem(2)->text(), "设备序列号");
    QHeaderView* header = panel->deviceTableView->horizontalHeader();
    EXPECT_TRUE(header->stretchLastSection());
    for (int c = 0; c < 3; ++c) EXPECT_EQ(header->sectionResizeMode(c), QHeaderView::Stretch);
    EXPECT_EQ(panel->deviceTableView->editTriggers(), triggers);
    EXPECT_FALSE(panel->deviceTableView->isSortingEnabled());
}

// Shows when the table is rebuilt and when it is left alone, by watching whether the model object
// itself is replaced.
TEST_F(Panel, DeviceTableFollowsTheRegistryOfTheRunningSession) {
    lab.set_instruments({instrument("USB0::1::INSTR", "ACME,PS-1,A123,1.0\n"),
                         instrument("ASRL1::INSTR", "Volta,DMM 7,B-77,2.1\n")});
    use_broker();
    make_panel();
    start_with("127.0.0.1", "agent-1");
    // The session's report loop identifies the instruments.
    ASSERT_TRUE(wait_until([&] { return panel->session()->agent_visa().find_connected_resources_list().size() == 2; }));

    panel->tabWidget->setCurrentIndex(1);
    // The last field of each identity, such as 1.0, has no column.
    const std::vector<std::vector<QString>> rows = {{"ACME", "PS-1", "A123"}, {"Volta", "DMM 7", "B-77"}};
    EXPECT_EQ(table_rows(), rows);
    EXPECT_EQ(table()->horizontalHeaderItem(2)->text(), "设备序列号");

    // Neither the other tabs nor showing the window again refresh the table.
    QPointer<QStandardItemModel> shown = table();
    panel->tabWidget->setCurrentIndex(0);
    panel->tabWidget->setCurrentIndex(2);
    panel->tray()->contextMenu()->actions()[0]->trigger();
    EXPECT_EQ(table(), shown.data());

    // A stop leaves the table as it is until the next refresh.
    panel->tabWidget->setCurrentIndex(1);
    shown = table();
    stop_confirmed();
    EXPECT_EQ(table(), shown.data());
    EXPECT_EQ(table_rows(), rows);

    // With the session stopped, a refresh empties the rows but keeps the three columns.
    panel->reloadButton->click();
    EXPECT_EQ(table()->rowCount(), 0);
    EXPECT_EQ(table()->columnCount(), 3);
    // The replaced model is released.
    EXPECT_TRUE(shown.isNull());
}

TEST_F(Panel, ShownDeviceTabFollowsTheReportsByItself) {
    lab.set_instruments({instrument("USB0::1::INSTR", "ACME,PS-1,A123,1.0\n")});
    use_broker();
    make_panel();
    panel->show();
    panel->tabWidget->setCurrentIndex(1);
    start_with("127.0.0.1", "agent-1");

    const std::vector<std::vector<QString>> one = {{"ACME", "PS-1", "A123"}};
    // Nobody presses reload here: the shown tab picks up the instrument by itself.
    ASSERT_TRUE(wait_until([&] { return table_rows() == one; }, 30s)) << table()->rowCount();

    // Another tab shown: the table is left alone.
    panel->tabWidget->setCurrentIndex(0);
    QPointer<QStandardItemModel> shown = table();
    // Changed while another tab is in front, so the session learns of the second instrument but
    // the table must not.
    lab.set_instruments({instrument("USB0::1::INSTR", "ACME,PS-1,A123,1.0\n"),
                         instrument("ASRL1::INSTR", "Volta,DMM 7,B-77,2.1\n")});
    ASSERT_TRUE(wait_until([&] { return panel->session()->agent_visa().find_connected_resources_list().size() == 2; }, 30s));
    // Longer than the one-second interval, so at least one look would have fallen into this time.
    run_events_for(1500ms);  // the device tab looks once a second
    EXPECT_EQ(table(), shown.data());
    EXPECT_EQ(table_rows(), one);

    // Back on it: the new list at once, then no rebuild while the list stays the same.
    panel->tabWidget->setCurrentIndex(1);
    const std::vector<std::vector<QString>> two = {{"ACME", "PS-1", "A123"}, {"Volta", "DMM 7", "B-77"}};
    // Checked without running events first: switching to the tab refreshes the table at once.
    EXPECT_EQ(table_rows(), two);
    shown = table();
    // Its own looks are not news: they write nothing to the log.
    LogCapture log(agent_log::channels().agentvisa);
    run_events_for(1500ms);  // the device tab looks once a second
    EXPECT_EQ(table(), shown.data());
    for (const std::string& line : log.lines()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("find_connected")));
}

// --- tray and quit ----------------------------------------------------------------------------

TEST_F(Panel, OnlyADoubleClickOnTheTrayIconShowsTheWindow) {
    make_panel();
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context,
                        QSystemTrayIcon::Unknown}) {
        // The signal is emitted directly, since the test platform has no real tray to click on.
        emit panel->tray()->activated(reason);
        EXPECT_FALSE(panel->isVisible()) << reason;
    }
    emit panel->tray()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(panel->isVisible());

    // Closing leaves the tray icon and its menu working, so the window can be brought back.
    panel->close();
    panel->tray()->contextMenu()->actions()[0]->trigger();  // "显示"
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(Panel, ShowAndDoubleClickRestoreAMinimisedWindow) {
    make_panel();
    // Both ways have to undo the minimising; merely showing a minimised window would leave it
    // minimised.
    const std::vector<std::function<void()>> ways = {
        [&] { panel->tray()->contextMenu()->actions()[0]->trigger(); },
        [&] { emit panel->tray()->activated(QSystemTrayIcon::DoubleClick); }};
    for (const auto& bring_back : ways) {
        panel->show();
        panel->showMinimized();
        ASSERT_TRUE(panel->isMinimized());
        bring_back();
        EXPECT_TRUE(panel->isVisible());
        EXPECT_FALSE(panel->isMinimized());
    }
}

TEST_F(Panel, QuitAnsweredNoShowsTheWindowAndKeepsEverything) {
    make_panel();
    start_with("127.0.0.1", "agent-1");
    const std::shared_ptr<SessionSupervisor> session = panel->session();
    // Hides the window first, so its being visible at the end comes from the answer No.
    panel->close();
    boxes.plan(BoxAnswers::press(QMessageBox::No));

    panel->tray()->contextMenu()->actions()[1]->trigger();  // "退出"

    ASSERT_EQ(boxes.seen().size(), 1u);
    const SeenBox& box = boxes.seen()[0];
    EXPECT_EQ(box.parent, panel.get());
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.title, "提示");
    EXPECT_EQ(box.text, "确定退出？");
    EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.default_button, QMessageBox::No);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->tray()->isVisible());
    EXPECT_TRUE(running()) << status();
    EXPECT_EQ(panel->session(), session);
}

// Quitting ends the event loop and hides the tray icon, but it does not stop the session: its
// threads go on until the process ends.
TEST_F(Panel, QuitAnsweredYesEndsTheEventLoopWithStatusZeroAndLeavesTheSessionRunning) {
    use_broker();
    MqttClient watcher(broker->port());
    // Subscribed before the panel starts, so the first report cannot be missed.
    watcher.subscribe("resultTestTopic");
    make_panel();
    start_with("127.0.0.1", "agent-1");
    ASSERT_TRUE(watcher.next().has_value());  // the session reports
    panel->close();
    boxes.plan(BoxAnswers::press(QMessageBox::Yes));

    // Quitting only ends a loop that is already running, so the action is queued and fires once
    // exec() has begun.
    QTimer::singleShot(0, panel->tray()->contextMenu()->actions()[1], &QAction::trigger);
    const int exit_status = QApplication::exec();

    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(boxes.seen().size(), 1u);
    EXPECT_FALSE(panel->tray()->isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(running()) << status();
    // Quitting removes the status file itself, although the session is still running.
    EXPECT_FALSE(std::filesystem::exists(KeyLock::status_path(home / ".agent", "agent-1")));
    // Not stopped: it goes on reporting.
    while (watcher.next(0ms)) {
    }
    // Earlier reports have been drained above, so this one was sent after the quit.
    EXPECT_TRUE(watcher.next().has_value());
}

// --- images -----------------------------------------------------------------------------------

QImage solid(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return image;
}

// Images are looked for in a resource folder relative to the working directory, so these tests
// move into a temporary one and back again.
class Images : public Panel {
protected:
    void SetUp() override {
        Panel::SetUp();
        saved_cwd = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(work.path().string()));
        std::filesystem::create_directory(work / "resource");
    }
    void TearDown() override {
        // Leaves the temporary folder before it is deleted and gives the next test its old working
        // directory.
        QDir::setCurrent(saved_cwd);
        Panel::TearDown();
    }

    TempDir work;
    QString saved_cwd;
};

// The two pictures differ in size, so the sizes show which file went where: 5 by 7 to the window
// and tray icons, 9 by 4 to the logo label.
TEST_F(Images, FilesInTheWorkingFolderAreShown) {
    ASSERT_TRUE(solid(5, 7).save(QString::fromStdString((work / "resource/logo.png").string())));
    ASSERT_TRUE(solid(9, 4).save(QString::fromStdString((work / "resource/logo_about.png").string())));
    make_panel();

    EXPECT_EQ(panel->logoLabel->pixmap(Qt::ReturnByValue).size(), QSize(9, 4));
    EXPECT_EQ(panel->windowIcon().availableSizes(), QList<QSize>{QSize(5, 7)});
    EXPECT_EQ(panel->tray()->icon().availableSizes(), QList<QSize>{QSize(5, 7)});
}

// Covers both failures at once, a file that is no picture and one that does not exist. Either way
// the built-in 64 by 64 image is used, with no warning box.
TEST_F(Images, MissingOrUnreadableFilesFallBackToTheBuiltInImages) {
    write_file(work / "resource/logo.png", "not a picture");  // logo_about.png is missing
    make_panel();

    const QSize built_in(64, 64);
    EXPECT_EQ(panel->logoLabel->pixmap(Qt::ReturnByValue).size(), built_in);
    EXPECT_EQ(panel->windowIcon().availableSizes(), QList<QSize>{built_in});
    EXPECT_EQ(panel->tray()->icon().availableSizes(), QList<QSize>{built_in});
}

}  // namespace
