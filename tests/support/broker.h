#pragma once
// A real mosquitto broker on a free loopback port, started with a generated configuration.

#include "support/temp_dir.h"

#include <string>
#include <sys/types.h>

class Broker {
public:
    // `extra_config` is appended to the generated configuration, `leading_config` put before it
    // (for options that must come before the first listener).
    explicit Broker(std::string extra_config = "", std::string leading_config = "");
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    // Kills the broker, as a crash or a pulled cable would. Its port stays reserved, refusing
    // connections, so that no other test's broker takes it while it is down.
    void kill();
    // Starts it again on the same port; waits until it accepts connections.
    void start();
    std::string log() const;

private:
    void end_process();
    void hold_port();
    void release_port();

    TempDir dir;
    std::string extra_config;
    std::string leading_config;
    int port_;
    pid_t pid = -1;
    int port_holder = -1;  // bound, never listening, while the broker is down
};

// A port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();
