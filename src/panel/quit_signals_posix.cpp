#include "panel/quit_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int quit_signals[] = {SIGTERM, SIGINT, SIGHUP};

// [0] written by the handler, [1] read on the event loop's thread.
int pair[2] = {-1, -1};
// The signals whose handler this process set, one bit each.
unsigned taken = 0;

// Only what is safe in a signal handler: one write to a non-blocking socket. A full socket
// already holds a request, which is as good.
void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(pair[0], &byte, 1);
    errno = saved;
}

}  // namespace

// A signal carries no question: nobody is told whether the agent was started.
QuitSignals::QuitSignals(std::function<bool()>, QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return;
    notifier = new QSocketNotifier(pair[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitSignals::take);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A signal ignored by whoever started the panel (nohup, a shell's background job) stays so.
    for (int number : quit_signals) {
        struct sigaction before {};
        if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        if (::sigaction(number, &action, nullptr) == 0) taken |= 1u << number;
    }
}

QuitSignals::~QuitSignals() {
    for (int number : quit_signals)
        if (taken & (1u << number)) ::signal(number, SIG_DFL);
    delete notifier;
    for (int& end : pair) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

void QuitSignals::take() {
    char bytes[16];
    while (::read(pair[1], bytes, sizeof bytes) > 0) {
    }
    emit received();
}
