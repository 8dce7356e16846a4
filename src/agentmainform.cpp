#include "agentmainform.h"

#include "agentV2/supervisor/key_lock.h"
#include "config/broker.h"
#include "config/config.h"
#include "json/json.h"
#include "panel/device_table.h"
#include "panel/images.h"
#include "panel/key_advice.h"
#include "panel/link_relay.h"
#include "panel/plain_tooltip.h"
#include "panel/settings_reading.h"
#include "panel/settings_text.h"
#include "panel/tray_mark.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The countdown of the next attempt is in whole seconds.
constexpr int countdown_ms = 250;

const char* const publish_topic = "resultTestTopic";

// How often the device tab, while it is shown, looks at the registry's device list.
constexpr int device_watch_ms = 1000;

// A supervisor may be the last owner of a registry whose probe of a silent port is still under
// way, and its end waits for that probe: it ends on a thread of its own, never the window's.
void let_go_elsewhere(std::shared_ptr<SessionSupervisor> supervisor) {
    if (supervisor) std::thread([supervisor = std::move(supervisor)]() mutable { supervisor.reset(); }).detach();
}

}  // namespace

AgentMainForm::AgentMainForm(QWidget* parent, AgentMqtt::Options session_options, BackoffOptions backoff)
    : QMainWindow(parent),
      session_options(std::move(session_options)),
      backoff(backoff),
      relay(std::make_shared<LinkRelay>(
          this, [this](unsigned start_number, const LinkStatus& status) { show_link(start_number, status); })) {
    setupUi(this);
    try {
        config_path = from_path(config::settings_path());
    } catch (const std::exception& e) {
        // No home folder: nothing is read or written, and every save says why.
        no_settings_path = from_utf8(e.what());
    }

    connect(startButton, &QPushButton::clicked, this, &AgentMainForm::start);
    connect(stopButton, &QPushButton::clicked, this, &AgentMainForm::stop);
    connect(tabWidget, &QTabWidget::currentChanged, this, &AgentMainForm::change_tab);
    connect(reloadButton, &QPushButton::clicked, this, &AgentMainForm::devices);
    connect(confirmButton, &QPushButton::clicked, this, &AgentMainForm::confirm);
    connect(cancelButton, &QPushButton::clicked, this, &AgentMainForm::cancel);
    connect(applyButton, &QPushButton::clicked, this, &AgentMainForm::apply);

    device_watch = new QTimer(this);
    device_watch->setInterval(device_watch_ms);
    connect(device_watch, &QTimer::timeout, this, &AgentMainForm::refresh_devices_if_changed);
    retry_countdown = new QTimer(this);
    retry_countdown->setInterval(countdown_ms);
    connect(retry_countdown, &QTimer::timeout, this, &AgentMainForm::count_down);
    // The label's colour stays off its tooltip.
    new PlainToolTip(statusLabel, this);

    setup_logo();
    // The tray icon is up before the settings are read, so a warning about them has it beside it.
    tray_icon();
    load_config();
    // On Windows the end of the session ends the process right after this signal, before the
    // event loop has returned.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AgentMainForm::withdraw_status);
}

// The supervisor may still run: its link changes must no longer reach this window. The window
// goes when the process ends (a quit, or the desktop session closing): so does the status file.
AgentMainForm::~AgentMainForm() {
    relay->let_go();
    withdraw_status();
    let_go_elsewhere(std::move(agent));
}

void AgentMainForm::withdraw_status() {
    if (agent) agent->withdraw_status();
}

// A settings file that cannot be used leaves the fields empty (or holding the members that are
// valid) and is not touched: the user's file is only replaced by an explicit save.
void AgentMainForm::load_config() {
    if (!no_settings_path.isEmpty()) {
        warn_when_shown(QStringLiteral("找不到设置文件的位置。\n原因：%1").arg(no_settings_path));
        return;
    }
    const SettingsReading reading = read_settings_for_form(config_path);
    if (reading.host) host->setText(*reading.host);
    if (reading.key) key->setText(*reading.key);
    if (!reading.warning.isEmpty()) warn_when_shown(reading.warning);
}

// Returns false, after telling the user why, when the file could not be written.
bool AgentMainForm::write_config(const QString& host_text, const QString& key_text) {
    if (!no_settings_path.isEmpty()) {
        warn(QStringLiteral("无法保存设置。\n原因：%1").arg(no_settings_path));
        return false;
    }
    const json::Value settings =
        json::Value::Object{{"host", host_text.toStdString()}, {"key", key_text.toStdString()}};
    try {
        config::write(to_path(config_path), settings);
        return true;
    } catch (const std::exception& e) {
        warn(settings_failure(QStringLiteral("无法保存设置文件"), config_path, e));
        return false;
    }
}

// A failed save keeps the window up, so what was typed stays in view.
void AgentMainForm::confirm() {
    if (write_config(host->text(), key->text())) close();
}

void AgentMainForm::cancel() { close(); }

void AgentMainForm::apply() { write_config(host->text(), key->text()); }

// While the device tab is shown, it follows the registry by itself.
void AgentMainForm::change_tab() {
    if (tabWidget->currentIndex() == 1) {
        devices();
        device_watch->start();
    } else {
        device_watch->stop();
    }
}

void AgentMainForm::start() {
    const QString host_text = host->text();
    const QString key_text = key->text();
    if (host_text.isEmpty() || key_text.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("警告"), QStringLiteral("服务器地址/认证标识，不能为空！"),
                             QMessageBox::Close);
        return;
    }
    if (!key_usable(key_text)) return;
    std::cout << host_text.toStdString() << ' ' << key_text.toStdString() << std::endl;
    if (!write_config(host_text, key_text)) return;
    AgentMqtt::Options options = session_options;
    const std::filesystem::path broker_path = config::broker_settings_path(to_path(config_path));
    try {
        if (auto broker = config::read_broker_settings(broker_path)) options.broker = std::move(*broker);
    } catch (const std::exception& e) {
        warn(QStringLiteral("无法使用代理连接设置文件：%1\n原因：%2").arg(from_path(broker_path), from_utf8(e.what())));
        return;
    }
    const RunState before = run_state();
    broker = QStringLiteral("%1:%2").arg(host_text).arg(options.broker.port);
    update_status(true);
    try {
        do_start(host_text, key_text, options);
    } catch (const KeyInUse& e) {
        restore(before);
        warn(key_advice::in_use(key_text.toStdString(), e.holder));
    } catch (const std::exception& e) {
        // No session runs: showing the started state would report a failure as success.
        restore(before);
        warn(QStringLiteral("无法启动本地客户端程序。\n原因：%1").arg(from_utf8(e.what())));
    }
}

// An unattended machine must be back online after a reboot without anyone pressing 启动.
void AgentMainForm::start_at_login() {
    if (!host->text().isEmpty() && !key->text().isEmpty()) start();
    if (!started) show();
}

// A key the broker cannot serve is refused with the reason; one with white space at an end is
// used as it stands (the peer addresses it so) after a warning that shows it exactly.
bool AgentMainForm::key_usable(const QString& key_text) {
    const std::string key_id = key_text.toStdString();
    if (const auto reason = key_advice::refusal(key_id)) {
        warn(QStringLiteral("无法启动：%1").arg(*reason));
        return false;
    }
    for (const QString& warning : key_advice::warnings(key_id)) warn(warning);
    return true;
}

// Throws when the key is in use or the first session cannot be created; `agent` then still holds
// what it held.
void AgentMainForm::do_start(const QString& host_text, const QString& key_text, const AgentMqtt::Options& options) {
    const std::string key_id = key_text.toStdString();
    const std::filesystem::path folder = to_path(QFileInfo(config_path).absolutePath());
    auto key_lock = std::make_unique<KeyLock>(folder, key_id);
    const unsigned start_number = generation + 1;
    auto supervisor = std::make_shared<SessionSupervisor>(
        SessionSettings{key_id, host_text.toStdString(), key_id, publish_topic, options}, std::move(key_lock),
        [relay = relay, start_number](const LinkStatus& status) { relay->post(start_number, status); }, backoff);
    supervisor->publish_status(std::make_shared<StatusFile>(
        KeyLock::status_path(folder, key_id),
        StatusFile::Agent{"orvanta-agent", QCoreApplication::applicationPid(), key_id, broker.toStdString()}));
    // The thread's copy keeps the supervisor alive until run() returns; nobody joins it.
    std::thread([supervisor] { supervisor->run(); }).detach();
    generation = start_number;
    let_go_elsewhere(std::exchange(agent, std::move(supervisor)));
    duplicate_key_shown = false;
}

void AgentMainForm::stop() {
    const auto answer =
        QMessageBox::information(this, QStringLiteral("确认"), QStringLiteral("是否停止？"),
                                 QMessageBox::Ok | QMessageBox::Close, QMessageBox::Close);
    if (answer != QMessageBox::Ok) return;
    update_status(false);
    do_stop();
}

void AgentMainForm::do_stop() {
    if (agent) agent->stop();
}

// Started shows "连接中…" until the broker has accepted the connection: green "启动" never
// stands for a link that is not there.
void AgentMainForm::update_status(bool off) {
    started = off;
    stopButton->setEnabled(off);
    startButton->setEnabled(!off);
    retry_countdown->stop();
    if (off)
        link_view.emplace(broker);
    else
        link_view.reset();
    show_status(link_view ? link_view->display(LinkView::Clock::now()) : stopped_display());
}

void AgentMainForm::show_link(unsigned start_number, const LinkStatus& status) {
    if (!started || start_number != generation || !link_view) return;
    const auto now = LinkView::Clock::now();
    link_view->follow(status, now);
    show_status(link_view->display(now));
    if (link_view->counting_down())
        retry_countdown->start();
    else
        retry_countdown->stop();
    if (status.duplicate_key_suspected && !duplicate_key_shown) {
        duplicate_key_shown = true;
        tray_->showMessage(QStringLiteral("警告"), duplicate_key_text, QSystemTrayIcon::Warning);
    }
}

void AgentMainForm::count_down() {
    if (link_view) show_status(link_view->display(LinkView::Clock::now()));
}

void AgentMainForm::show_status(const LinkDisplay& display) {
    const QString label_tip = statusLabel->toolTip();
    const QString tray_tip = tray_->toolTip();
    if (statusLabel->text() != display.text) statusLabel->setText(display.text);
    if (statusLabel->styleSheet() != display.style) statusLabel->setStyleSheet(display.style);
    if (label_tip != display.tooltip) statusLabel->setToolTip(display.tooltip);
    // The countdown ticks more often than its seconds change; the tray host hears of changes only.
    const QString tray_now = tray_tooltip(windowTitle(), display.text, display.tooltip);
    if (tray_tip != tray_now) tray_->setToolTip(tray_now);
    if (display.mark != shown_mark) {
        shown_mark = display.mark;
        tray_->setIcon(tray_pictures[static_cast<std::size_t>(shown_mark)]);
    }
    follow_shown_tooltip(label_tip, statusLabel->toolTip(), this,
                         QRect(statusLabel->mapTo(this, QPoint(0, 0)), statusLabel->size()));
    follow_shown_tooltip(tray_tip, tray_->toolTip(), nullptr);
}

// Reads only the registry's device list, which it fills elsewhere: no instrument I/O here.
void AgentMainForm::devices() {
    std::vector<ResourceInfo> records;
    if (started && agent) records = agent->agent_visa().find_connected_resources_list();
    show_devices(std::move(records));
}

void AgentMainForm::show_devices(std::vector<ResourceInfo> records) {
    show_device_table(deviceTableView, records);
    shown_devices = std::move(records);
}

// The list is read under the registry's lock, without instrument I/O and without a log record
// (it looks once a second); the table is rebuilt only when the list changed, so a selection in
// it survives.
void AgentMainForm::refresh_devices_if_changed() {
    if (!isVisible() || !started || !agent) return;
    std::vector<ResourceInfo> records = agent->agent_visa().connected_resources_list_quiet();
    if (records != shown_devices) show_devices(std::move(records));
}

void AgentMainForm::setup_logo() {
    setWindowIcon(QIcon(load_image(QStringLiteral("logo.png"))));
    logoLabel->setPixmap(load_image(QStringLiteral("logo_about.png")));
}

void AgentMainForm::activate(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) bring_forward();
}

// Shown, restored when minimised, and on top with the keyboard focus.
void AgentMainForm::bring_forward() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void AgentMainForm::tray_icon() {
    tray_ = new QSystemTrayIcon(this);
    const QPixmap logo = load_image(QStringLiteral("logo.png"));
    for (LinkMark mark : {LinkMark::connected, LinkMark::waiting, LinkMark::stopped})
        tray_pictures[static_cast<std::size_t>(mark)] = QIcon(marked_logo(logo, mark));
    tray_->setIcon(tray_pictures[static_cast<std::size_t>(shown_mark)]);
    tray_->setToolTip(tray_tooltip(windowTitle(), QString(), QString()));
    connect(tray_, &QSystemTrayIcon::activated, this, &AgentMainForm::activate);

    auto* menu = new QMenu(this);
    auto* show_action = new QAction(QStringLiteral("显示"), this);
    auto* quit_action = new QAction(QStringLiteral("退出"), this);
    connect(show_action, &QAction::triggered, this, &AgentMainForm::bring_forward);
    connect(quit_action, &QAction::triggered, this, &AgentMainForm::quit_win);
    menu->addAction(show_action);
    menu->addAction(quit_action);

    tray_->setContextMenu(menu);
    tray_->show();
}

// The session is not stopped: its threads end with the process.
void AgentMainForm::quit_win() {
    show();
    const auto answer =
        QMessageBox::question(this, QStringLiteral("提示"), QStringLiteral("确定退出？"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    quit_now();
}

// The session runs on until the process ends, but no status command is to find it after.
void AgentMainForm::quit_now() {
    withdraw_status();
    QCoreApplication::quit();
    tray_->hide();
}

AgentMainForm::RunState AgentMainForm::run_state() const {
    return {{statusLabel->text(), statusLabel->styleSheet(), statusLabel->toolTip(), shown_mark}, tray_->toolTip(),
            startButton->isEnabled(), stopButton->isEnabled(), started};
}

void AgentMainForm::restore(const RunState& state) {
    started = state.started;
    // Only a state without a link is ever restored: a start is refused before any link change.
    link_view.reset();
    retry_countdown->stop();
    show_status(state.display);
    tray_->setToolTip(state.tray_tooltip);
    startButton->setEnabled(state.start_enabled);
    stopButton->setEnabled(state.stop_enabled);
}

void AgentMainForm::warn(const QString& text) {
    QMessageBox::warning(this, QStringLiteral("警告"), text, QMessageBox::Close);
}

// At construction the window is not shown yet: the warning waits for the event loop, by which
// time the entry has shown the window, so that it stands centred over it.
void AgentMainForm::warn_when_shown(const QString& text) {
    QTimer::singleShot(0, this, [this, text] { warn(text); });
}
