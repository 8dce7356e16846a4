// The control panel: the window, its tray icon and, once started, one agent session.

#include "agentV2/log.h"
#include "agentmainform.h"
#include "panel/fonts.h"
#include "panel/qt_translation.h"
#include "panel/quit_signals.h"
#include "panel/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const usage =
    "Usage: orvanta-agent [--autostart] [Qt options]\n"
    "The ORVANTA control panel: holds the broker host and the agent key ($HOME/.agent/config.json),\n"
    "starts and stops the agent, lists the connected instruments and keeps an icon in the system\n"
    "tray, whose mark shows the broker link (green: connected; orange: connecting or retrying;\n"
    "red: stopped). Only one panel of a user runs at a time. SIGTERM, SIGINT, SIGHUP (on Windows,\n"
    "the installer's request) and the end of the desktop session end it as its tray menu's quit\n"
    "does.\n"
    "\n"
    "--autostart  start the agent at once when the host and the key are filled in, and stay in\n"
    "             the tray; otherwise, or when the start is refused, open the window.\n"
    "--help, -h   print this text and exit.\n"
    "Other arguments go to Qt. For the agent without a window, see orvanta-agentd.\n";

// Qt ends the process with exit() when its display goes away (the X server ending with the
// desktop session), without returning from the event loop.
AgentMainForm* panel_at_exit = nullptr;

void withdraw_status_at_exit() {
    if (panel_at_exit) panel_at_exit->withdraw_status();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before anything that needs a display or writes a log folder.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    }

    // The log channels come first: they create the log folder and outlive every session thread.
    agent_log::channels();

    // These must be set before the application object exists.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setQuitOnLastWindowClosed(false);
    scale_fonts_with_the_window();
    QApplication app(argc, argv);

    // A second panel of this user brings the first forward and ends.
    SingleInstance instance(QDir::homePath() + QStringLiteral("/.agent"));
    if (instance.another_runs()) {
        if (instance.handed_over()) return 0;
        std::fputs("orvanta-agent: another control panel of this user runs but does not answer\n", stderr);
        return 1;
    }
    substitute_missing_windows_fonts();
    install_qt_translation();

    // Closing the window only hides it; the tray menu's quit ends the loop, and so do the quit
    // signals, without asking. Started by the session's autostart entry, the panel starts the
    // agent itself and stays in the tray. Until the loop runs, no agent is started, and a quit
    // signal may end the process as it would.
    AgentMainForm window;
    QuitSignals quit_signals([&window] { return window.agent_started(); });
    QObject::connect(&quit_signals, &QuitSignals::received, &window, &AgentMainForm::quit_now);
    panel_at_exit = &window;
    std::atexit(withdraw_status_at_exit);
    if (QCoreApplication::arguments().contains(QStringLiteral("--autostart")))
        QTimer::singleShot(0, &window, &AgentMainForm::start_at_login);
    else
        window.show();
    QObject::connect(&instance, &SingleInstance::activation_requested, &window, &AgentMainForm::bring_forward);
    const int status = app.exec();
    panel_at_exit = nullptr;
    return status;
}
