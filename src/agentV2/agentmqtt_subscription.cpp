// The subscriptions, to the key's topic and to the probe topic, and the link probe that shows the
// broker still delivers: the session is announced only once the key's subscription is confirmed.
#include "agentV2/agentmqtt.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/log.h"

#include <mosquitto.h>

#include <exception>
#include <thread>

namespace {

// The granted QoS of a refused subscription.
constexpr int subscription_failure = 0x80;

const agent_log::Logger& log() { return agent_log::channels().agentmqtt; }

}  // namespace

bool AgentMqtt::check_probe() {
    const auto now = LinkProbe::Clock::now();
    if (probe.overdue(now)) return false;
    if (const auto payload = probe.due(now)) {
        mosquitto_publish(client.get(), nullptr, probe_topic.c_str(), static_cast<int>(payload->size()), payload->data(),
                          0, false);
    }
    return true;
}

// Only now: a request sent before the acknowledgement was read meets a broker that may already
// have refused the login and closed, and the refusal would read as a broken pipe.
void AgentMqtt::subscribe() {
    int rc = mosquitto_subscribe(client.get(), &key_mid, subscribe_topic.c_str(), 0);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_subscribe(client.get(), &probe_mid, probe_topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) subscribe_error = rc;
}

// Commands reach the agent from here on: announce it with the first report.
void AgentMqtt::key_subscription_acknowledged(bool refused) {
    if (refused) {
        // Without its subscription the agent could never receive a command: the session has failed.
        subscription_failed = true;
        return;
    }
    key_subscribed = true;
    try {
        // The report thread keeps the session alive for as long as it runs.
        std::thread([session = shared_from_this()] { session->report(); }).detach();
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. cannot start the report thread: {}", error.what());
    }
    if (!connected_listener) return;
    try {
        connected_listener();
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. {}", error.what());
    }
}

void AgentMqtt::probe_subscription_acknowledged(bool refused) {
    if (!refused) {
        probe.start(LinkProbe::Clock::now());
        return;
    }
    probing = false;
    probe.give_up();
    LOG_WARNING(log(),
                "The MQTT broker {} refused the subscription to the link probe topic {}: the agent cannot notice "
                "when the broker stops delivering messages to it. Let the agent read and write that topic.",
                broker(), agent_key::shown(probe_topic));
}

void AgentMqtt::on_subscribe(mosquitto*, void* userdata, int mid, int qos_count, const int* granted_qos) noexcept {
    auto* self = static_cast<AgentMqtt*>(userdata);
    json::Value::Array granted;
    bool refused = false;
    for (int i = 0; i < qos_count; ++i) {
        granted.emplace_back(granted_qos[i]);
        refused = refused || granted_qos[i] == subscription_failure;
    }
    LOG_DEBUG(log(), "Subscribed: {} {}", mid, json::repr(granted));
    if (mid == self->probe_mid) {
        self->probe_subscription_acknowledged(refused);
        return;
    }
    if (mid != self->key_mid) return;
    self->key_subscription_acknowledged(refused);
    if (!refused) return;
    LOG_ERROR(log(), "Error occurred. the MQTT broker {} refused the subscription to the agent key {} (granted {})",
              self->broker(), agent_key::shown(self->subscribe_topic), json::repr(granted));
}
