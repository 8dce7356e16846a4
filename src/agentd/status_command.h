#pragma once
// `orvanta-agentd --status`: every agent of this user on this machine, panel or headless, from
// the status files the running agents keep beside their key locks.

#include <cstdio>
#include <filesystem>

namespace status_command {

inline constexpr int all_connected = 0;
inline constexpr int some_not_connected = 1;  // an agent runs but is not connected, or one ended without a stop
inline constexpr int none_running = 3;  // and none ended without a stop

// Prints the agents whose status files lie in `folder` to `out`; returns one of the codes above.
int show(const std::filesystem::path& folder, std::FILE* out);

}  // namespace status_command
