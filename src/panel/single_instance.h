#pragma once
// One control panel per user: a panel started while another runs asks that one to come forward
// and ends, as desktop programs do. A lock file says who runs; a local socket carries the request.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `scope` is the user's settings folder: one panel per folder.
    explicit SingleInstance(const QString& scope, QObject* parent = nullptr);

    // Another panel runs; it has been asked to come forward when handed_over() is true.
    bool another_runs() const { return other; }
    bool handed_over() const { return delivered; }

signals:
    // Another panel was started and has ended: this one should come forward.
    void activation_requested();

private:
    void listen();
    bool ask_to_come_forward();

    const QString name;
    QLockFile lock;
    QLocalServer server;
    bool other = false;
    bool delivered = false;
};
