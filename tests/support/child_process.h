#pragma once
// A program under test, run as a child process with extra environment variables; its standard
// output and error go to files that the test reads.

#include "support/temp_dir.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~ChildProcess();  // kills it if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t process_id() const { return pid; }
    void signal(int signal_number);
    // The exit status, or nothing when it has not ended within the timeout (or died by a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

private:
    TempDir dir;
    pid_t pid = -1;
    std::optional<int> status;
};

// The environment that moves a child's connections to port 1883 to `broker_port` (see
// port_redirect.c).
std::vector<std::pair<std::string, std::string>> port_redirect_environment(int broker_port);
