#pragma once
// A loopback proxy in front of a broker that can go deaf the way a broker that lost a
// subscription does: it keeps the connection, passes the client's packets and the broker's
// acknowledgements and pings, and silently drops every message the broker delivers.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class MqttProxy {
public:
    explicit MqttProxy(int broker_port);
    ~MqttProxy();
    MqttProxy(const MqttProxy&) = delete;
    MqttProxy& operator=(const MqttProxy&) = delete;

    int port() const { return port_; }
    // The connections open now deliver nothing more.
    void silence_open_connections();
    // The next `count` connections deliver nothing from the start.
    void silence_next_connections(int count) { silenced_ahead = count; }
    int connections() const { return accepted; }

private:
    struct Link;
    void accept_loop();

    const int broker_port;
    int listener;
    int port_;
    std::atomic<bool> closing{false};
    std::atomic<int> silenced_ahead{0};
    std::atomic<int> accepted{0};
    std::mutex mutex;  // guards links
    std::vector<std::shared_ptr<Link>> links;
    std::thread acceptor;
};
