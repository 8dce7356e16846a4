#pragma once
// The measuring client: libmosquitto with its network loop turned on the calling thread, so a
// measurement has no thread hand-off of its own. Publish, then wait for the answer.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

struct Arrival {
    std::string payload;
    std::chrono::steady_clock::time_point at;  // taken in the message callback
};

class BenchClient {
public:
    // Connected to 127.0.0.1:port on return.
    BenchClient(int port, const std::string& client_id);
    ~BenchClient();
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    // Acknowledged by the broker on return.
    void subscribe(const std::string& topic);
    // QoS 0. Goes onto the socket at once when it takes it; otherwise queued until flush() or a wait.
    void publish(const std::string& topic, std::string_view payload);
    // Everything queued is on the socket.
    void flush(std::chrono::milliseconds timeout);
    // The first arrival that `wanted` accepts; earlier ones are dropped. Nothing after the timeout.
    std::optional<Arrival> wait_for(const std::function<bool(std::string_view)>& wanted,
                                    std::chrono::milliseconds timeout);

private:
    static void on_connect(mosquitto*, void* self, int rc) noexcept;
    static void on_subscribe(mosquitto*, void* self, int mid, int qos_count, const int* granted_qos) noexcept;
    static void on_message(mosquitto*, void* self, const mosquitto_message* message) noexcept;
    // One network pass of at most `timeout`; throws when the connection has failed.
    void turn(std::chrono::milliseconds timeout);
    void turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const char* what);

    mosquitto* client;
    // Touched only by the calling thread, in its own callbacks.
    bool connected = false;
    int subscriptions = 0;
    std::deque<Arrival> arrivals;
};
