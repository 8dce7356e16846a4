#pragma once
// A peer that plays a broker for the one client it serves, by a script: it answers the connect
// request with `connack_code` and, when that is 0, the first subscription with `suback_code`
// and later ones with 0. Each answer may be held back a while; what the client sent meanwhile is
// recorded by packet type (the first byte's upper four bits: 0x30 a publish, 0x80 a subscribe).

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ScriptedBroker {
public:
    struct Script {
        unsigned char connack_code = 0;
        unsigned char suback_code = 0;
        std::chrono::milliseconds hold_connack{0};
        std::chrono::milliseconds hold_suback{0};
    };

    explicit ScriptedBroker(Script script);
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    int port = 0;

    // Once the client has gone quiet (two seconds after its subscription was answered) or closed.
    void finish();
    std::vector<unsigned char> before_connack;  // after the connect request
    std::vector<unsigned char> before_suback;   // after the first subscription request
    std::vector<unsigned char> after_suback;
    // Set once a message has come after the subscription was answered; readable while it serves.
    std::atomic<bool> published_after_suback{false};

private:
    std::optional<std::string> packet(int connection, std::chrono::milliseconds wait);
    void collect(int connection, std::chrono::milliseconds wait, std::vector<unsigned char>& into);
    void serve();

    const Script script;
    int listener;
    std::string buffer;
    std::thread server;
};
