#include "agentmainform.h"

#include "config/config.h"
#include "json/json.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QStringList>

#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

// Outside any namespace, as the resource macro requires.
static void register_images() { Q_INIT_RESOURCE(images); }

namespace {

const QString started_text = QStringLiteral("启动");
const QString stopped_text = QStringLiteral("停止");
const char* const publish_topic = "resultTestTopic";

std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

// The images lie in ./resource beside the program. A copy built into the program stands in for
// a file that is missing or unreadable, so that the tray icon never turns invisible.
QPixmap load_image(const QString& name) {
    static const bool registered = (register_images(), true);
    (void)registered;
    QPixmap image(QStringLiteral("./resource/") + name);
    if (image.isNull()) image.load(QStringLiteral(":/resource/") + name);
    return image;
}

}  // namespace

AgentMainForm::AgentMainForm(QWidget* parent, AgentMqtt::Options session_options)
    : QMainWindow(parent), session_options(std::move(session_options)) {
    setupUi(this);
    config_path = QDir::homePath() + QStringLiteral("/.agent/config.json");

    connect(startButton, &QPushButton::clicked, this, &AgentMainForm::start);
    connect(stopButton, &QPushButton::clicked, this, &AgentMainForm::stop);
    connect(tabWidget, &QTabWidget::currentChanged, this, &AgentMainForm::change_tab);
    connect(reloadButton, &QPushButton::clicked, this, &AgentMainForm::devices);
    connect(confirmButton, &QPushButton::clicked, this, &AgentMainForm::confirm);
    connect(cancelButton, &QPushButton::clicked, this, &AgentMainForm::cancel);
    connect(applyButton, &QPushButton::clicked, this, &AgentMainForm::apply);

    setup_logo();
    // The tray icon is up before the settings are read, so a warning about them has it beside it.
    tray_icon();
    load_config();
}

// A settings file that cannot be used leaves the fields empty (or holding the members that are
// valid) and is not touched: the user's file is only replaced by an explicit save.
void AgentMainForm::load_config() {
    const QString untouched =
        QStringLiteral("\n\n无法读取的设置项保持为空；在您保存设置之前，该文件不会被修改。");
    json::Value settings;
    try {
        settings = config::read(to_path(config_path));
    } catch (const std::exception& e) {
        warn(QStringLiteral("无法读取设置文件：%1\n原因：%2").arg(config_path, from_utf8(e.what())) +
             untouched);
        return;
    }
    if (!settings.is_object()) {
        warn(QStringLiteral("设置文件的内容不是 JSON 对象：%1").arg(config_path) + untouched);
        return;
    }
    QStringList invalid;
    for (auto [name, field] : {std::pair{"host", host}, std::pair{"key", key}}) {
        const json::Value* member = settings.find(name);
        if (member && member->is_string())
            field->setText(from_utf8(member->as_string()));
        else
            invalid << QString::fromLatin1(name);
    }
    if (!invalid.isEmpty())
        warn(QStringLiteral("设置文件中的 %1 缺失或不是文本：%2")
                 .arg(invalid.join(QStringLiteral("、")), config_path) +
             untouched);
}

// Returns false, after telling the user why, when the file could not be written.
bool AgentMainForm::write_config(const QString& host_text, const QString& key_text) {
    const json::Value settings =
        json::Value::Object{{"host", host_text.toStdString()}, {"key", key_text.toStdString()}};
    try {
        config::write(to_path(config_path), settings);
        return true;
    } catch (const std::exception& e) {
        warn(QStringLiteral("无法保存设置文件：%1\n原因：%2").arg(config_path, from_utf8(e.what())));
        return false;
    }
}

// A failed save keeps the window up, so what was typed stays in view.
void AgentMainForm::confirm() {
    if (write_config(host->text(), key->text())) close();
}

void AgentMainForm::cancel() { close(); }

void AgentMainForm::apply() { write_config(host->text(), key->text()); }

void AgentMainForm::change_tab() {
    if (tabWidget->currentIndex() == 1) devices();
}

void AgentMainForm::start() {
    const QString host_text = host->text();
    const QString key_text = key->text();
    if (host_text.isEmpty() || key_text.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("警告"), QStringLiteral("服务器地址/认证标识，不能为空！"),
                             QMessageBox::Close);
        return;
    }
    std::cout << host_text.toStdString() << ' ' << key_text.toStdString() << std::endl;
    if (!write_config(host_text, key_text)) return;
    const RunState before = run_state();
    update_status(true);
    try {
        do_start(host_text, key_text);
    } catch (const std::exception& e) {
        // No session runs: showing the started state would report a failure as success.
        restore(before);
        warn(QStringLiteral("无法启动本地客户端程序。\n原因：%1").arg(from_utf8(e.what())));
    }
}

// Throws when the session cannot be created; `agent` then still holds what it held.
void AgentMainForm::do_start(const QString& host_text, const QString& key_text) {
    const std::string key_id = key_text.toStdString();
    auto session = std::make_shared<AgentMqtt>(key_id, host_text.toStdString(), key_id,
                                               publish_topic, session_options);
    // The thread's copy keeps the session alive until run() returns; nobody joins it.
    std::thread([session] { session->run(); }).detach();
    agent = std::move(session);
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

void AgentMainForm::update_status(bool off) {
    stopButton->setEnabled(off);
    startButton->setEnabled(!off);
    statusLabel->setText(off ? started_text : stopped_text);
    statusLabel->setStyleSheet(off ? QStringLiteral("color:green;") : QStringLiteral("color:red;"));
}

// Reads only the registry's device list, which it fills elsewhere: no instrument I/O here.
void AgentMainForm::devices() {
    std::vector<ResourceInfo> records;
    if (statusLabel->text() == started_text && agent)
        records = agent->agent_visa.find_connected_resources_list();

    auto* model = new QStandardItemModel(static_cast<int>(records.size()), 3, deviceTableView);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("品牌"), QStringLiteral("设备型号"), QStringLiteral("设备序列号")});
    for (int row = 0; row < static_cast<int>(records.size()); ++row) {
        const ResourceInfo& record = records[row];
        int column = 0;
        for (const std::string* field : {&record.maker, &record.model, &record.serialNumber})
            model->setItem(row, column++, new QStandardItem(from_utf8(*field)));
    }

    QAbstractItemModel* old_model = deviceTableView->model();
    QItemSelectionModel* old_selection = deviceTableView->selectionModel();
    deviceTableView->setModel(model);
    // The view lets go of both but deletes neither.
    delete old_selection;
    delete old_model;

    QHeaderView* header = deviceTableView->horizontalHeader();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Stretch);
}

void AgentMainForm::setup_logo() {
    setWindowIcon(QIcon(load_image(QStringLiteral("logo.png"))));
    logoLabel->setPixmap(load_image(QStringLiteral("logo_about.png")));
}

void AgentMainForm::activate(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) show();
}

void AgentMainForm::tray_icon() {
    tray_ = new QSystemTrayIcon(this);
    tray_->setIcon(QIcon(load_image(QStringLiteral("logo.png"))));
    tray_->setToolTip(QStringLiteral("Orvanta Agent"));
    connect(tray_, &QSystemTrayIcon::activated, this, &AgentMainForm::activate);

    auto* menu = new QMenu(this);
    auto* show_action = new QAction(QStringLiteral("显示"), this);
    auto* quit_action = new QAction(QStringLiteral("退出"), this);
    connect(show_action, &QAction::triggered, this, &QWidget::show);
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
    QCoreApplication::quit();
    tray_->hide();
}

AgentMainForm::RunState AgentMainForm::run_state() const {
    return {statusLabel->text(), statusLabel->styleSheet(), startButton->isEnabled(),
            stopButton->isEnabled()};
}

void AgentMainForm::restore(const RunState& state) {
    statusLabel->setText(state.text);
    statusLabel->setStyleSheet(state.style);
    startButton->setEnabled(state.start_enabled);
    stopButton->setEnabled(state.stop_enabled);
}

void AgentMainForm::warn(const QString& text) {
    QMessageBox::warning(this, QStringLiteral("警告"), text, QMessageBox::Close);
}
