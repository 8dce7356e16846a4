#pragma once
// The instrument's end of one connection (a socket, or a pseudo-terminal's master side). Every
// wait also ends when the server stops.

#include "sim/stop_signal.h"
#include "visa/builtin/fd.h"

#include <chrono>
#include <string>
#include <string_view>

namespace sim {

class Connection {
public:
    enum class Kind { socket, terminal };

    // `fd` must be non-blocking.
    Connection(visa::builtin::Fd fd, Kind kind, const StopSignal& stop);

    // Appends what arrives to `input`; false once the peer hung up, the line failed or the
    // server stops.
    bool receive(std::string& input);
    // False when the bytes could not all be sent.
    bool send(std::string_view bytes);
    // False when the server stops first.
    bool pause(std::chrono::milliseconds duration) const { return stop_.sleep(duration); }
    void hang_up() { fd_.reset(); }

private:
    visa::builtin::Fd fd_;
    Kind kind_;
    const StopSignal& stop_;
};

}  // namespace sim
