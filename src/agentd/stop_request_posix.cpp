#include "stop_request.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void stop_request::take_over() {
    // Every thread made from here on inherits the blocked signals; wait() takes them.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a broker gone mid-write is a lost connection, not a dead process
}

void stop_request::wait() {
    const sigset_t signals = stop_signals();
    int signal_number = 0;
    sigwait(&signals, &signal_number);
}
