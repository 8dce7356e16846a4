#pragma once
// Reading ONC RPC records on the server side of a simulated instrument's connection.

#include "sim/connection.h"

#include <cstddef>
#include <optional>
#include <string>

namespace sim {

// The next whole record from `connection`, with `input` holding what arrived beyond it; nothing
// when the client hung up, the server stops or the record is longer than `max_size`.
std::optional<std::string> read_rpc_record(Connection& connection, std::string& input, std::size_t max_size);

}  // namespace sim
