#pragma once
// The headless agent's body, the same from a console and under a service manager: reads the
// settings, runs the agent until a stop request and lets it finish.

#include <chrono>

namespace agentd {

inline constexpr int exit_stopped = 0;
inline constexpr int exit_cannot_start = 1;
inline constexpr int exit_bad_settings = 2;

// After a stop request: how long the report being collected and the command being processed may take
// to go out before the process ends regardless (a connect call that hangs on a silent host, say).
inline constexpr std::chrono::seconds stop_grace{15};

// Runs the agent of the settings file until stop_request::wait() returns, and returns the exit
// status, the reason already logged when it is not exit_stopped. `program` names the agent in its
// status file. `take_over_stop_requests` is called once the settings are good, before any thread is
// made. The caller ends the process (end) without waiting for the agent's threads.
int run(const char* program, void (*take_over_stop_requests)());

// Ends the process with `status`, records held by a command still running written out first. No
// static destructors: the stopped session's threads may still be letting go of the session and
// its instrument library.
[[noreturn]] void end(int status);

}  // namespace agentd
