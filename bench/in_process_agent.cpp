/*
 * Runs an agent session on a thread of its own against a broker on this machine. Both constructors
 * end in the one that takes a resource manager factory, and the destructor asks the session to
 * stop before it joins the thread.
 */
#include "in_process_agent.h"

#include "setup.h"

namespace bench {

fake::FakeInstruments bench_lab() {
    fake::Instrument instrument;
    instrument.resource_name = resource_name;
    instrument.identity = identity;
    instrument.replies = {{"MEAS:VOLT?", measured_voltage}};
    return fake::FakeInstruments({instrument});
}

InProcessAgent::InProcessAgent(int port, const std::string& key, const fake::FakeInstruments& lab)
    : InProcessAgent(port, key, lab.factory()) {}

InProcessAgent::InProcessAgent(int port, const std::string& key, visa::ResourceManagerFactory resource_manager) {
    AgentMqtt::Options options;
    options.broker.port = port;
    options.resource_manager = std::move(resource_manager);
    agent = std::make_shared<AgentMqtt>(key, "127.0.0.1", key, results_topic, options);
    // The thread holds its own shared pointer, so the session exists for as long as run() is
    // executing.
    network = std::thread([agent = agent] { agent->run(); });
}

InProcessAgent::~InProcessAgent() {
    agent->stop();
    network.join();
}

}  // namespace bench
