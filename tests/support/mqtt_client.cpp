/*
 * Drives one libmosquitto client whose network loop runs on its own thread while the test calls in
 * from another. The callbacks run on that loop thread: they queue payloads or count
 * acknowledgements under one mutex, then wake the waiter. A request notes the count, is sent, and
 * blocks until the count has risen, which turns the asynchronous library into plain blocking
 * calls.
 */
#include "support/mqtt_client.h"

#include <mosquitto.h>

#include <stdexcept>

MqttClient::MqttClient(int port, const std::string& client_id) {
    mosquitto_lib_init();
    // A null id makes the library generate one, which it allows only with a clean session (the
    // `true`). `this` comes back to the callbacks as `self`.
    client = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
    if (!client) throw std::runtime_error("mosquitto_new failed");
    mosquitto_message_callback_set(client, &MqttClient::on_message);
    mosquitto_connect_callback_set(client, &MqttClient::on_event);
    mosquitto_subscribe_callback_set(client, [](mosquitto* m, void* self, int mid, int, const int*) { on_event(m, self, mid); });
    mosquitto_publish_callback_set(client, &MqttClient::on_event);
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("test client cannot connect to port " + std::to_string(port));
    mosquitto_loop_start(client);
    wait_for_event(0);
}

MqttClient::~MqttClient() {
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
}

void MqttClient::subscribe(const std::string& topic) {
    // Read before the request goes out: the acknowledgement may arrive before the wait begins, and
    // a count taken later would already include it.
    const int before = event_count();
    if (mosquitto_subscribe(client, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscribe failed: " + topic);
    wait_for_event(before);
}

void MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
    const int before = event_count();
    if (mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("publish failed: " + topic);
    wait_for_event(before);
}

std::optional<std::string> MqttClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // A payload queued earlier satisfies the predicate at once, without waiting.
    if (!changed.wait_for(lock, timeout, [&] { return !received.empty(); })) return std::nullopt;
    std::string payload = std::move(received.front());
    received.pop_front();
    return payload;
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* me = static_cast<MqttClient*>(self);
    std::lock_guard lock(me->mutex);
    // Copied by length, as the library frees the message after the callback and a payload may hold
    // zero bytes.
    me->received.emplace_back(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    me->changed.notify_all();
}

void MqttClient::on_event(mosquitto*, void* self, int) {
    auto* me = static_cast<MqttClient*>(self);
    std::lock_guard lock(me->mutex);
    ++me->events;
    me->changed.notify_all();
}

int MqttClient::event_count() {
    std::lock_guard lock(mutex);
    return events;
}

// Each request is acknowledged once; requests are made one at a time.
void MqttClient::wait_for_event(int before) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return events > before; }))
        throw std::runtime_error("the broker did not acknowledge in time");
}
