// The control panel: the window, its tray icon and, once started, one agent session.

#include "agentV2/log.h"
#include "agentmainform.h"
#include "fonts.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // The log channels come first: they create the log folder and outlive every session thread.
    agent_log::channels();

    // Both must be set before the application object exists.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);
    substitute_missing_windows_fonts();

    // Closing the window only hides it; the tray menu's quit ends the loop.
    AgentMainForm window;
    window.show();
    return app.exec();
}
