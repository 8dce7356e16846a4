#pragma once
// What a simulated instrument does with one message: the behaviour that the servers in this
// folder serve over their transports.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace sim {

struct Response {
    // Bytes sent back, terminator included (a reply without one never ends on a line-based
    // transport); nothing: the instrument stays silent.
    std::optional<std::string> reply;
    // Waited before the reply, or before hanging up.
    std::chrono::milliseconds delay{0};
    // More than 0: the reply goes out in pieces of this many bytes (separate writes, reads or
    // messages, as the transport has them).
    std::size_t piece_size = 0;
    // Hang up instead of replying.
    bool drop = false;
};

// Given one message, without its CR LF or LF, what the instrument does. Servers call it from
// one thread per connection, so it may run on several threads at once.
using Behaviour = std::function<Response(const std::string& message)>;

}  // namespace sim
