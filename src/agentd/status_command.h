#pragma once
// `orvanta-agentd --status`: every agent of this user on this machine, panel or headless, and
// the service's, from the status files the running agents keep beside their key locks.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace status_command {

inline constexpr int all_connected = 0;
inline constexpr int some_not_connected = 1;  // an agent runs but is not connected, or one ended without a stop
inline constexpr int none_running = 3;  // and none ended without a stop

// A folder of status files: a user's settings folder, or the service's.
struct Place {
    std::filesystem::path folder;
    std::string whose;  // "of this user": whose agents lie there, for the line when there are none
    // Said, and counted as an agent not known to be connected, when the folder is there but cannot
    // be read; empty: such a folder is passed over, as one that is not there is.
    std::string when_unreadable;
};

// Prints the agents whose status files lie in the places to `out`; returns one of the codes above.
int show(const std::vector<Place>& places, std::FILE* out);

}  // namespace status_command
