// Feeds arbitrary payloads to the command protocol, as a hostile broker peer could. A payload
// may be abandoned (an exception); anything else that goes wrong is a finding.
#include "agentV2/agentmqtt.h"
#include "agentV2/log.h"
#include "support/fake_instruments.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace {

fake::Instrument instrument(const char* name, const char* identity) {
    fake::Instrument made;
    made.resource_name = name;
    made.identity = identity;
    made.replies = {{"MEAS:VOLT?", "+1.250000E+01\n"}};
    return made;
}

AgentMqtt& agent() {
    static fake::FakeInstruments lab({instrument("ASRL1::INSTR", "ACME,PS-1,SN1,1.0\n"),
                                      instrument("USB0::0x1::0x2::SN2::INSTR", "ACME,DMM,SN2\n")});
    static auto session = [] {
        AgentMqtt::Options options;
        options.resource_manager = lab.factory();
        options.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(1000)); };
        return std::make_shared<AgentMqtt>("fuzz", "127.0.0.1", "fuzz", "resultTestTopic", options);
    }();
    return *session;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The console would drown the fuzzer's own output; the file output stays.
    for (const auto& channel : {agent_log::channels().agentvisa, agent_log::channels().agentmqtt}) {
        channel->sinks().erase(channel->sinks().begin());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        agent().process_message(std::string_view(reinterpret_cast<const char*>(data), size));
        agent().send_results();
    } catch (const std::exception&) {
        // abandoned
    }
    return 0;
}
