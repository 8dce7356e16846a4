#pragma once
// Placement on processors. Latency through a loopback broker depends mostly on where the
// scheduler happens to put the threads (a wake-up on another processor costs far more than the
// work), so the round trip is measured with a fixed placement that is the same for the agent and
// for its echo floor.

#include <sched.h>

#include <string>
#include <vector>

// The processors this process may run on, in ascending order.
std::vector<int> allowed_processors();

// Where the broker runs, and where the measuring client, the echo client and the agent run.
struct Placement {
    std::string name;
    int broker_processor;
    int client_processor;
};

// Everything on one processor (the work of the path), and with a second processor the broker on
// one of its own (as with a broker on another machine).
std::vector<Placement> placements();

// Confines the calling thread to one processor while it lives; threads and processes started
// from it meanwhile inherit that. Restores the previous set at the end.
class ProcessorPin {
public:
    explicit ProcessorPin(int processor);
    ~ProcessorPin();
    ProcessorPin(const ProcessorPin&) = delete;
    ProcessorPin& operator=(const ProcessorPin&) = delete;

private:
    cpu_set_t previous;
};
