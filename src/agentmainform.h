#pragma once
// AgentMainForm: the control panel window and its tray icon. Saves the two settings, starts and
// stops the agent session and shows the instruments its registry has seen.

#include "agentV2/agentmqtt.h"
#include "ui_agentV1.h"

#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class AgentMainForm : public QMainWindow, public Ui_MainWindow {
    Q_OBJECT

public:
    // `session_options` is a seam for tests (broker port, instruments); the product passes none.
    explicit AgentMainForm(QWidget* parent = nullptr, AgentMqtt::Options session_options = {});

    void load_config();
    bool write_config(const QString& host_text, const QString& key_text);
    void do_start(const QString& host_text, const QString& key_text);
    void do_stop();
    void update_status(bool off = true);
    void setup_logo();
    void tray_icon();

    const QString& settings_path() const { return config_path; }
    const std::shared_ptr<AgentMqtt>& session() const { return agent; }
    QSystemTrayIcon* tray() const { return tray_; }

public slots:
    void confirm();
    void cancel();
    void apply();
    void change_tab();
    void start();
    void stop();
    void devices();
    void activate(QSystemTrayIcon::ActivationReason reason);
    void quit_win();

private:
    // What the status row and the two buttons show; restored when a start fails.
    struct RunState {
        QString text;
        QString style;
        bool start_enabled;
        bool stop_enabled;
    };
    RunState run_state() const;
    void restore(const RunState& state);
    void warn(const QString& text);

    QString config_path;
    const AgentMqtt::Options session_options;
    QSystemTrayIcon* tray_ = nullptr;
    // Shared with the session's own threads, which keep it alive after it is replaced here.
    std::shared_ptr<AgentMqtt> agent;
};
