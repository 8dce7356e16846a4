#pragma once
// How the headless agent is told to stop: SIGINT or SIGTERM on POSIX; on Windows Ctrl-C,
// Ctrl-Break, the closing of its console window, logoff and shutdown.

namespace stop_request {

// Call before making any thread: from here on a stop request waits for wait() instead of
// ending the process.
void take_over();

// Returns once a stop is requested. The caller ends the process soon after: on Windows the
// system ends it anyway a few seconds after a closed window, a logoff or a shutdown.
void wait();

}  // namespace stop_request
