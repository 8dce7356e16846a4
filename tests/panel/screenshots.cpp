// Pictures of the three tabs for the documentation: the panel in a throwaway home folder, started
// with sample settings, grabbed tab by tab once its agent has seen the instruments. Run by
// screenshots.sh, which provides a broker and the simulated instruments.

#include "agentmainform.h"
#include "panel/fonts.h"
#include "panel/qt_translation.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setQuitOnLastWindowClosed(false);
    scale_fonts_with_the_window();
    QApplication app(argc, argv);
    substitute_missing_windows_fonts();
    install_qt_translation();
    if (argc != 2) {
        std::fprintf(stderr, "usage: panel_screenshots <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(home.path()));
    QDir(home.path()).mkpath(".agent");
    QFile settings(home.path() + "/.agent/config.json");
    if (!settings.open(QIODevice::WriteOnly) || settings.write(R"({"host": "127.0.0.1", "key": "bench-01"})") < 0)
        return 1;
    settings.close();

    AgentMainForm window;
    window.show();
    window.startButton->click();
    QElapsedTimer clock;
    clock.start();
    while (window.session()->agent_visa().find_connected_resources_list().size() < 5) {
        if (clock.elapsed() > 120'000) {
            std::fprintf(stderr, "the agent saw fewer than five instruments within 120 s\n");
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }

    const char* const names[] = {"tab-general.png", "tab-devices.png", "tab-about.png"};
    for (int tab = 0; tab < 3; ++tab) {
        window.tabWidget->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        if (!window.grab().save(folder + "/" + names[tab])) {
            std::fprintf(stderr, "cannot write %s\n", names[tab]);
            return 1;
        }
    }
    window.session()->stop();
    return 0;
}
