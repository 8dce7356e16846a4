#pragma once
// The floor the agent is measured against: a libmosquitto client that republishes every query
// message at once from its message callback and drops everything else (so a flood of writes
// costs it the reading alone), turning its network loop on its own thread the way the agent does.

#include <atomic>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

class EchoClient {
public:
    // Subscribed to `in_topic` and turning its loop on return.
    EchoClient(int port, std::string in_topic, std::string out_topic);
    // Stops and joins the loop (within one pass, at most a second).
    ~EchoClient();
    EchoClient(const EchoClient&) = delete;
    EchoClient& operator=(const EchoClient&) = delete;

private:
    static void on_subscribe(mosquitto*, void* self, int mid, int qos_count, const int* granted_qos) noexcept;
    static void on_message(mosquitto* client, void* self, const mosquitto_message* message) noexcept;
    void loop();

    mosquitto* client;
    const std::string in_topic;
    const std::string out_topic;
    std::atomic<bool> subscribed{false};
    std::atomic<bool> stopping{false};
    std::thread network;
};
