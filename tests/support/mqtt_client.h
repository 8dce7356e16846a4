#pragma once
// A plain MQTT client for tests: publishes, and collects what arrives on its subscriptions.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

struct mosquitto;
struct mosquitto_message;

class MqttClient {
public:
    // Connects to 127.0.0.1:port and waits for the broker's acknowledgement.
    explicit MqttClient(int port, const std::string& client_id = "");
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Returns once the broker has acknowledged the subscription.
    void subscribe(const std::string& topic);
    // QoS 1, so the broker has it when this returns.
    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    // The next payload that arrived, in order; nothing after the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);
    static void on_event(mosquitto*, void* self, int mid_or_rc);
    int event_count();
    void wait_for_event(int before);

    mosquitto* client;
    std::mutex mutex;  // guards received and events
    std::condition_variable changed;
    std::deque<std::string> received;
    int events = 0;
};
