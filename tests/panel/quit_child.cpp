// A whole panel process for the quit test: it starts a session against the broker on the port
// given as its argument, with a report loop running hot over simulated instruments, and quits
// from the tray menu with the answer Yes while the session's threads are busy. The test checks
// that the process ends with the event loop's status 0.

#include "agentV2/log.h"
#include "agentmainform.h"
#include "qt_support.h"
#include "support/fake_instruments.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <chrono>
#include <string>

int main(int argc, char* argv[]) {
    agent_log::channels();
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);
    if (argc != 2) return 2;

    fake::Instrument meter;
    meter.resource_name = "USB0::1::INSTR";
    meter.identity = "ACME,PS-1,A123,1.0\n";
    fake::FakeInstruments lab({meter});
    AgentMqtt::Options options;
    options.broker.port = std::stoi(argv[1]);
    options.report_period = std::chrono::milliseconds(1);
    options.resource_manager = lab.factory();

    BoxAnswers boxes;
    AgentMainForm window(nullptr, options);
    window.show();
    window.host->setText("127.0.0.1");
    window.key->setText("agent-quit");
    window.startButton->click();

    // Quit once the session's report loop has identified the instrument.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.session()->agent_visa().find_connected_resources_list().empty()) return;
        poll.stop();
        boxes.plan(BoxAnswers::press(QMessageBox::Yes));
        window.tray()->contextMenu()->actions()[1]->trigger();
    });
    poll.start(10);
    return app.exec();
}
