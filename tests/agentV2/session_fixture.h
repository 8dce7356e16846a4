#pragma once
// The agent session as its tests set it up: the key "agent-key" as client id and command topic,
// results on "resultTestTopic", the broker on 127.0.0.1, simulated instruments.

#include "agentV2/agentmqtt.h"
#include "support/fake_instruments.h"

#include <memory>
#include <string>

namespace session_test {

inline const std::string key = "agent-key";
inline const std::string results = "resultTestTopic";

// A session's options for the broker on `port`, with the instruments of `lab`.
inline AgentMqtt::Options options_for(int port, const fake::FakeInstruments& lab) {
    AgentMqtt::Options options;
    options.broker.port = port;
    options.resource_manager = lab.factory();
    return options;
}

inline std::shared_ptr<AgentMqtt> make_agent(const AgentMqtt::Options& options, const std::string& client_id = key) {
    return std::make_shared<AgentMqtt>(client_id, "127.0.0.1", key, results, options);
}

}  // namespace session_test
