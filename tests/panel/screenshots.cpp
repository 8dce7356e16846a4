// Pictures of the three tabs for the documentation: the panel in a throwaway home folder, started
// with sample settings, grabbed tab by tab once its agent has seen the instruments. Run by
// screenshots.sh, which provides a broker and the simulated instruments.

#include "agentmainform.h"
#include "qt_support.h"
#include "screenshot_scene.h"

#include <QFile>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[]) {
    ScreenshotScene scene(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: panel_screenshots <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    QFile settings(scene.home() + "/.agent/config.json");
    if (!settings.open(QIODevice::WriteOnly) || settings.write(R"({"host": "127.0.0.1", "key": "bench-01"})") < 0)
        return 1;
    settings.close();

    AgentMainForm window;
    window.show();
    window.startButton->click();
    if (!wait_until([&] { return window.session()->agent_visa().find_connected_resources_list().size() >= 5; },
                    std::chrono::seconds(120))) {
        std::fprintf(stderr, "the agent saw fewer than five instruments within 120 s\n");
        return 1;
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
