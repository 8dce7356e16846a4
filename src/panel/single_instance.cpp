#include "panel/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace {

// Socket names are short; the folder's hash stands for it.
QString instance_name(const QString& scope) {
    const QByteArray hash = QCryptographicHash::hash(QDir::cleanPath(scope).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("orvanta-agent-panel-") + QString::fromLatin1(hash.toHex().left(16));
}

// How long a starting panel waits for the running one to listen (it may itself be starting).
constexpr int reach_ms = 5000;

}  // namespace

SingleInstance::SingleInstance(const QString& scope, QObject* parent)
    : QObject(parent), name(instance_name(scope)), lock(QDir::tempPath() + QLatin1Char('/') + name + ".lock") {
    // The lock decides, so two panels started at once cannot both listen.
    if (lock.tryLock(0)) {
        listen();
    } else {
        other = true;
        delivered = ask_to_come_forward();
    }
}

void SingleInstance::listen() {
    QLocalServer::removeServer(name);  // left by a panel that did not end cleanly
    server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            emit activation_requested();
        }
    });
    server.listen(name);
}

bool SingleInstance::ask_to_come_forward() {
    const QDeadlineTimer deadline(reach_ms);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(500)) {
            socket.write("show\n");
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}
