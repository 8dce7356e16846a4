// Pictures of the status row in each state of the broker link, with its tooltip shown, and of the
// tray icon in each: not yet
// connected, never connected (nothing listens, then a broker that refuses the login), connected,
// connection lost, stopped. The program runs its own mosquitto on the port that the port
// redirection sends the agent to; link_screenshots.sh provides the display and the redirection.

#include "agentmainform.h"
#include "qt_support.h"
#include "screenshot_scene.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolTip>

#include <chrono>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

class Broker {
public:
    Broker(QString folder, int port) : folder(std::move(folder)), port(port) {}
    ~Broker() { stop(); }
    bool start(bool anonymous) {
        QFile config(folder + "/mosquitto.conf");
        if (!config.open(QIODevice::WriteOnly)) return false;
        config.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous %2\n")
                         .arg(port)
                         .arg(anonymous ? "true" : "false")
                         .toUtf8());
        config.close();
        process.start("mosquitto", {"-c", config.fileName()});
        return process.waitForStarted();
    }
    void stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished();
    }

private:
    const QString folder;
    const int port;
    QProcess process;
};

// The window with the status label's tooltip, shown as a hovering pointer would show it.
bool grab(AgentMainForm& window, const QString& file) {
    QCoreApplication::processEvents();
    QRect area = window.frameGeometry();
    if (!window.statusLabel->toolTip().isEmpty()) {
        const QPoint at = window.statusLabel->mapToGlobal(QPoint(10, 10));
        QCursor::setPos(at);
        QHelpEvent hover(QEvent::ToolTip, QPoint(10, 10), at);
        QCoreApplication::sendEvent(window.statusLabel, &hover);
        wait_until([] { return QToolTip::isVisible(); }, 2s);
        QThread::msleep(300);
        QCoreApplication::processEvents();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "qtooltip_label" && widget->isVisible()) area |= widget->geometry();
    }
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width() + 8,
                                                                          area.height() + 8);
    QCursor::setPos(0, 0);
    QToolTip::hideText();
    wait_until([] { return !QToolTip::isVisible(); }, 2s);
    // The tray icon in the same state, as the tray host gets it: link-4-connected.png beside
    // tray-4-connected.png.
    const QFileInfo shot(file);
    const bool saved = picture.save(file) &&
                       window.tray()->icon().pixmap(64, 64).save(shot.path() + "/tray" + shot.fileName().mid(4));
    std::fprintf(stderr, "%s: %s\n", qPrintable(file), qPrintable(window.statusLabel->text()));
    return saved;
}

}  // namespace

int main(int argc, char* argv[]) {
    ScreenshotScene scene(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: panel_link_screenshots <folder> <broker port>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int port = QString::fromLocal8Bit(argv[2]).toInt();
    Broker broker(scene.home(), port);

    AgentMainForm window;
    window.move(40, 40);
    window.show();
    window.host->setText("127.0.0.1");
    window.key->setText("bench-01");
    auto label_is = [&](const char* text) { return [&window, text] { return window.statusLabel->text() == text; }; };

    // A listener that never answers keeps the first attempt waiting for the broker's reply.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
    window.startButton->click();
    bool ok = grab(window, folder + "/link-1-connecting.png");
    silent.close();
    for (QTcpSocket* socket : silent.findChildren<QTcpSocket*>()) socket->abort();
    ok = ok && wait_until([&] { return window.statusLabel->toolTip().contains("无法连接到 MQTT 服务器。"); }, 60s) &&
         grab(window, folder + "/link-2-never-connected.png");
    ok = ok && broker.start(false) &&
         wait_until([&] { return window.statusLabel->toolTip().contains("拒绝"); }, 60s) &&
         grab(window, folder + "/link-3-refused.png");
    broker.stop();
    ok = ok && broker.start(true) && wait_until(label_is("启动"), 60s) && grab(window, folder + "/link-4-connected.png");
    broker.stop();
    ok = ok && wait_until(label_is("连接已中断，重连中…"), 60s) && grab(window, folder + "/link-5-lost.png");
    window.do_stop();
    window.update_status(false);
    ok = ok && grab(window, folder + "/link-6-stopped.png");
    if (!ok) std::fprintf(stderr, "a state did not come: %s\n", qPrintable(window.statusLabel->text()));
    return ok ? 0 : 1;
}
