/*
 * Wraps one libmosquitto connection whose callbacks run inside turn(), on the thread that calls
 * the public methods. The callbacks only record what happened: a connected flag, a count of
 * acknowledged subscriptions and a queue of arrivals. The constructor, subscribe() and flush()
 * turn the loop until their condition holds, while wait_for() turns it until a fitting message is
 * in the queue. Nothing is received between these calls, so a caller has to keep waiting on
 * something for messages to come in.
 */
#include "bench_client.h"

#include <mosquitto.h>

#include <stdexcept>

BenchClient::BenchClient(int port, const std::string& client_id) {
    mosquitto_lib_init();
    client = mosquitto_new(client_id.c_str(), true, this);
    if (!client) throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(client, &BenchClient::on_connect);
    mosquitto_subscribe_callback_set(client, &BenchClient::on_subscribe);
    mosquitto_message_callback_set(client, &BenchClient::on_message);
    // Like the agent: small messages must not wait for Nagle's algorithm.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (const int rc = mosquitto_connect(client, "127.0.0.1", port, 60); rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("bench client cannot connect: " + std::string(mosquitto_strerror(rc)));
    // A successful mosquitto_connect() only means that the request went out; connected is set when
    // the broker accepts it.
    turn_until([this] { return connected; }, std::chrono::seconds(10), "the connection");
}

BenchClient::~BenchClient() {
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
}

void BenchClient::subscribe(const std::string& topic) {
    // The acknowledgement is recognised by the count rising above its old value, so a second
    // subscribe() does not return on the strength of the first one's.
    const int before = subscriptions;
    if (mosquitto_subscribe(client, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscribe failed: " + topic);
    turn_until([&] { return subscriptions > before; }, std::chrono::seconds(10), "the subscription");
}

void BenchClient::publish(const std::string& topic, std::string_view payload) {
    const int rc = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     0, false);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("publish failed: " + std::string(mosquitto_strerror(rc)));
}

void BenchClient::flush(std::chrono::milliseconds timeout) {
    turn_until([this] { return !mosquitto_want_write(client); }, timeout, "the queued messages to be written");
}

std::optional<Arrival> BenchClient::wait_for(const std::function<bool(std::string_view)>& wanted,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Messages already queued are looked at first, even with a timeout of 0. Each is taken off
        // before `wanted` sees it, so the predicate gets every message once and in order, and
        // those behind the accepted one stay for the next call.
        while (!arrivals.empty()) {
            Arrival arrival = std::move(arrivals.front());
            arrivals.pop_front();
            if (wanted(arrival.payload)) return arrival;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Passes last at most 100 ms and the last one is cut to the time left: with 30 ms to go it
        // waits 30 ms.
        turn(std::min(left, std::chrono::milliseconds(100)));
    }
}

void BenchClient::turn(std::chrono::milliseconds timeout) {
    const int rc = mosquitto_loop(client, static_cast<int>(timeout.count()), 1);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("bench client lost the broker: " + std::string(mosquitto_strerror(rc)));
}

void BenchClient::turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that holds already costs no network
    // pass, and one met in the last pass still counts although that pass may end up to 100 ms
    // late.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string("bench client: timed out waiting for ") + what);
        turn(std::chrono::milliseconds(100));
    }
}

void BenchClient::on_connect(mosquitto*, void* self, int rc) noexcept {
    if (rc == 0) static_cast<BenchClient*>(self)->connected = true;
}

void BenchClient::on_subscribe(mosquitto*, void* self, int, int, const int*) noexcept {
    ++static_cast<BenchClient*>(self)->subscriptions;
}

void BenchClient::on_message(mosquitto*, void* self, const mosquitto_message* message) noexcept {
    // Taken before the payload is copied, so the copy does not count in the measured time. The
    // copy is needed because the library frees the message after the callback.
    const auto at = std::chrono::steady_clock::now();
    static_cast<BenchClient*>(self)->arrivals.push_back(
        {std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)), at});
}
