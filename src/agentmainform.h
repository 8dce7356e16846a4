#pragma once
// AgentMainForm: the control panel window and its tray icon. Saves the two settings, starts and
// stops the agent session and shows the instruments its registry has seen.

#include "agentV2/agentmqtt.h"
#include "agentV2/supervisor/session_supervisor.h"
#include "panel/link_display.h"
#include "ui_agentV1.h"

#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class LinkRelay;
class QTimer;

class AgentMainForm : public QMainWindow, public Ui_MainWindow {
    Q_OBJECT

public:
    // `session_options` is a seam for tests (broker port, instruments); the product passes none.
    // `backoff` too is a seam for tests.
    explicit AgentMainForm(QWidget* parent = nullptr, AgentMqtt::Options session_options = {},
                           BackoffOptions backoff = {});
    ~AgentMainForm() override;

    void load_config();
    bool write_config(const QString& host_text, const QString& key_text);
    // `options`: the session seams with the broker settings of broker.json, when there is one.
    void do_start(const QString& host_text, const QString& key_text, const AgentMqtt::Options& options);
    void do_stop();
    void update_status(bool off = true);
    void setup_logo();
    void tray_icon();

    // The process ends without a stop (a quit, a signal, the end of the desktop session, the
    // display gone): no status command is to find the agent after.
    void withdraw_status();

    // 启动 was pressed (or the login started the agent) and 停止 not since.
    bool agent_started() const { return started; }
    const QString& settings_path() const { return config_path; }
    const std::shared_ptr<SessionSupervisor>& session() const { return agent; }
    QSystemTrayIcon* tray() const { return tray_; }

public slots:
    void confirm();
    void cancel();
    void apply();
    void change_tab();
    void start();
    // As a press of 启动 when both settings are filled, leaving the window hidden; the window
    // comes up when the agent could not be started.
    void start_at_login();
    void stop();
    void devices();
    void activate(QSystemTrayIcon::ActivationReason reason);
    void bring_forward();
    void quit_win();
    // What a confirmed quit does, without the question: for a signal or the session's end.
    void quit_now();
    // Queued from the network thread: the link of the supervisor of start number `generation`.
    void show_link(unsigned generation, const LinkStatus& status);
    // While a retry is waited for: the countdown in the tooltips.
    void count_down();

private:
    // What the status row and the two buttons show; restored when a start fails.
    struct RunState {
        LinkDisplay display;
        QString tray_tooltip;
        bool start_enabled;
        bool stop_enabled;
        bool started;
    };
    RunState run_state() const;
    void restore(const RunState& state);
    void warn(const QString& text);
    bool key_usable(const QString& key_text);
    void show_status(const LinkDisplay& display);
    void warn_when_shown(const QString& text);
    void refresh_devices_if_changed();
    void show_devices(std::vector<ResourceInfo> records);

    QString config_path;
    QString no_settings_path;  // why there is no config_path (HOME unset), or empty
    const AgentMqtt::Options session_options;
    const BackoffOptions backoff;
    QSystemTrayIcon* tray_ = nullptr;
    // The tray icon's pictures, one per LinkMark, and the one it shows.
    std::array<QIcon, 3> tray_pictures;
    LinkMark shown_mark = LinkMark::stopped;
    // Runs while the device tab is the current tab.
    QTimer* device_watch = nullptr;
    // Runs while a retry is waited for.
    QTimer* retry_countdown = nullptr;
    // The link of the current start, while started.
    std::optional<LinkView> link_view;
    // What the device table shows.
    std::vector<ResourceInfo> shown_devices;
    // Shared with the supervisor's network thread, which keeps it alive after it is replaced here.
    std::shared_ptr<SessionSupervisor> agent;
    // Counts starts, so a link change of an earlier, stopped supervisor that is still on its way
    // is told apart.
    unsigned generation = 0;
    bool started = false;
    QString broker;  // "host:port" of the current start
    bool duplicate_key_shown = false;
    const std::shared_ptr<LinkRelay> relay;
};
