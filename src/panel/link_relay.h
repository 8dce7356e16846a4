#pragma once
// LinkRelay: hands link changes from the network thread to a receiver's thread, for as long as
// the receiver lets it.

#include "agentV2/supervisor/session_supervisor.h"

#include <QObject>

#include <functional>
#include <mutex>

class LinkRelay {
public:
    using Show = std::function<void(unsigned generation, const LinkStatus& status)>;

    // `show` runs on `receiver`'s thread, through its event loop, until let_go(), which the
    // receiver calls before it goes.
    LinkRelay(QObject* receiver, Show show) : receiver(receiver), show(std::move(show)) {}
    void post(unsigned generation, const LinkStatus& status);
    void let_go();

private:
    std::mutex mutex;  // guards receiver
    QObject* receiver;
    const Show show;
};
