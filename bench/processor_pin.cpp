/*
 * Reads the calling thread's affinity mask to choose processors for the broker and the clients,
 * and narrows that mask while a ProcessorPin lives.
 */
#include "processor_pin.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

std::vector<int> allowed_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error(std::string("sched_getaffinity: ") + std::strerror(errno));
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
    return processors;
}

std::vector<Placement> placements() {
    const std::vector<int> processors = allowed_processors();
    std::vector<Placement> chosen{{"one processor", processors[0], processors[0]}};
    // With processors 2 and 5 allowed, the broker goes to 5 and the client stays on 2.
    if (processors.size() > 1) chosen.push_back({"broker on its own processor", processors[1], processors[0]});
    return chosen;
}

ProcessorPin::ProcessorPin(int processor) {
    if (sched_getaffinity(0, sizeof previous, &previous) != 0)
        throw std::runtime_error(std::string("sched_getaffinity: ") + std::strerror(errno));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        throw std::runtime_error("cannot pin to processor " + std::to_string(processor) + ": " + std::strerror(errno));
}

// Pid 0 means the calling thread, so a pin has to be destroyed on the thread that created it.
ProcessorPin::~ProcessorPin() { sched_setaffinity(0, sizeof previous, &previous); }
