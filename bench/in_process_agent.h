#pragma once
// An agent session on its own network thread in this process, as the panel runs one, with
// simulated instruments that answer at once.

#include "agentV2/agentmqtt.h"
#include "support/fake_instruments.h"

#include <memory>
#include <string>
#include <thread>

namespace bench {

// One instrument, serial number SN1, answering "MEAS:VOLT?".
fake::FakeInstruments bench_lab();

class InProcessAgent {
public:
    // Subscribed to `key`, with the product's report period.
    InProcessAgent(int port, const std::string& key, const fake::FakeInstruments& lab);
    // The same over another resource manager (the built-in one, serving simulated instruments).
    InProcessAgent(int port, const std::string& key, visa::ResourceManagerFactory resource_manager);
    // Stops the session and joins its network thread (within one pass).
    ~InProcessAgent();
    InProcessAgent(const InProcessAgent&) = delete;
    InProcessAgent& operator=(const InProcessAgent&) = delete;

private:
    std::shared_ptr<AgentMqtt> agent;
    std::thread network;
};

}  // namespace bench
