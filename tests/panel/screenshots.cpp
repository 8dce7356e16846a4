// Pictures of the three tabs for the documentation: a session-free window with sample settings
// in a throwaway home folder, grabbed tab by tab. Run from the repository folder, so that
// ./resource holds the images:  panel_screenshots docs

#include "agentmainform.h"
#include "fonts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);
    substitute_missing_windows_fonts();
    if (argc != 2) {
        std::fprintf(stderr, "usage: panel_screenshots <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QDir(home.path()).mkpath(".agent");
    QFile settings(home.path() + "/.agent/config.json");
    if (!settings.open(QIODevice::WriteOnly) || settings.write(R"({"host": "127.0.0.1", "key": "bench-01"})") < 0)
        return 1;
    settings.close();

    AgentMainForm window;
    window.show();
    const char* const names[] = {"tab-general.png", "tab-devices.png", "tab-about.png"};
    for (int tab = 0; tab < 3; ++tab) {
        window.tabWidget->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        if (!window.grab().save(folder + "/" + names[tab])) {
            std::fprintf(stderr, "cannot write %s\n", names[tab]);
            return 1;
        }
    }
    return 0;
}
