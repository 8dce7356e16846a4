/*
 * Queues each link change on the receiver's event loop, and under the same mutex stops queueing
 * once the receiver lets go.
 */
#include "panel/link_relay.h"

#include <QMetaObject>

void LinkRelay::post(unsigned generation, const LinkStatus& status) {
    const std::lock_guard lock(mutex);
    if (!receiver) return;
    QMetaObject::invokeMethod(
        receiver, [show = show, generation, status] { show(generation, status); }, Qt::QueuedConnection);
}

void LinkRelay::let_go() {
    const std::lock_guard lock(mutex);
    receiver = nullptr;
}
