#include "panel/link_relay.h"

#include "agentmainform.h"

#include <QMetaObject>

void LinkRelay::post(unsigned generation, const LinkStatus& status) {
    const std::lock_guard lock(mutex);
    if (!window) return;
    QMetaObject::invokeMethod(
        window, [window = window, generation, status] { window->show_link(generation, status); }, Qt::QueuedConnection);
}

void LinkRelay::let_go() {
    const std::lock_guard lock(mutex);
    window = nullptr;
}
