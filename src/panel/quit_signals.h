#pragma once
// QuitSignals: a request from outside to end the panel (SIGTERM from a service or session
// manager, SIGINT from Ctrl-C, SIGHUP from a closed terminal or session) reaches the event loop as
// a Qt signal, so that the panel ends as a quit from the tray does instead of dying with its
// status file in place. One per process.

#include <QObject>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void received();

private:
    void take();

    QSocketNotifier* notifier = nullptr;
};
