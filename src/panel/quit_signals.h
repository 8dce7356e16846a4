#pragma once
// QuitSignals: a request from outside to end the panel reaches the event loop as a Qt signal, so
// that the panel ends as a quit from the tray does instead of dying with its status file in place.
// On POSIX the requests are SIGTERM (a service or session manager), SIGINT (Ctrl-C) and SIGHUP (a
// closed terminal or session). A window program on Windows gets no such signals: there the
// request is a message to a hidden window of a fixed class (the installer's, before it replaces
// or removes the programs), answered with whether the agent is started, so that the asker can
// start the panel again as it was. One per process.

#include <QObject>

#include <functional>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // `agent_started` tells a request on Windows whether the panel's agent is started.
    explicit QuitSignals(std::function<bool()> agent_started, QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void received();

private:
    void take();

    QSocketNotifier* notifier = nullptr;
};
