#pragma once
// Tells every wait of a server that it is stopping.

#include "visa/builtin/fd.h"

#include <chrono>

namespace sim {

class StopSignal {
public:
    StopSignal();
    void trigger();

    enum class Wake { ready, timeout, stopped };
    // Waits up to `timeout` (negative: without limit) for `events` on `fd`, or for the stop.
    Wake wait(int fd, short events, std::chrono::milliseconds timeout) const;
    // False when the stop came first.
    bool sleep(std::chrono::milliseconds duration) const;

private:
    visa::builtin::Fd event_;  // readable once triggered
};

}  // namespace sim
