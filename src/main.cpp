// The control panel: the window, its tray icon and, once started, one agent session.

#include "agentV2/log.h"
#include "agentmainform.h"
#include "panel/fonts.h"
#include "panel/qt_translation.h"
#include "panel/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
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

    // Closing the window only hides it; the tray menu's quit ends the loop. Started by the
    // session's autostart entry, the panel starts the agent itself and stays in the tray.
    AgentMainForm window;
    if (QCoreApplication::arguments().contains(QStringLiteral("--autostart")))
        QTimer::singleShot(0, &window, &AgentMainForm::start_at_login);
    else
        window.show();
    QObject::connect(&instance, &SingleInstance::activation_requested, &window, &AgentMainForm::bring_forward);
    return app.exec();
}
