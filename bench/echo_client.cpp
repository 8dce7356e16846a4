/*
 * Echoes query messages back with as little work as a client can do. The constructor turns the
 * network loop itself until the subscription is acknowledged and only then hands the connection to
 * the network thread, so the two never turn it at once. From there on_message() does the echoing
 * inside loop(), and the destructor joins the thread before it touches the connection again.
 */
#include "echo_client.h"

#include <mosquitto.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace {

// The agent's pass: a one-second wait, one packet.
constexpr int pass_timeout_ms = 1000;

}  // namespace

EchoClient::EchoClient(int port, std::string in_topic, std::string out_topic)
    : in_topic(std::move(in_topic)), out_topic(std::move(out_topic)) {
    mosquitto_lib_init();
    // Without a client id the library makes one up, which requires the clean session asked for
    // here.
    client = mosquitto_new(nullptr, true, this);
    if (!client) throw std::runtime_error("mosquitto_new failed");
    mosquitto_subscribe_callback_set(client, &EchoClient::on_subscribe);
    mosquitto_message_callback_set(client, &EchoClient::on_message);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (const int rc = mosquitto_connect(client, "127.0.0.1", port, 60); rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("echo client cannot connect: " + std::string(mosquitto_strerror(rc)));
    // `this->` matters: the parameter of the same name has been moved from and may be empty by
    // now.
    mosquitto_subscribe(client, nullptr, this->in_topic.c_str(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!subscribed) {
        if (std::chrono::steady_clock::now() > deadline || mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("echo client: the subscription was not acknowledged");
    }
    network = std::thread([this] { loop(); });
}

EchoClient::~EchoClient() {
    stopping = true;
    network.join();
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
}

void EchoClient::loop() {
    // The flag is looked at only between passes, which is why stopping can take up to 1000 ms. A
    // failed pass ends the loop too.
    while (!stopping && mosquitto_loop(client, pass_timeout_ms, 1) == MOSQ_ERR_SUCCESS) {
    }
}

void EchoClient::on_subscribe(mosquitto*, void* self, int, int, const int*) noexcept {
    static_cast<EchoClient*>(self)->subscribed = true;
}

void EchoClient::on_message(mosquitto* client, void* self, const mosquitto_message* message) noexcept {
    const auto* me = static_cast<EchoClient*>(self);
    const std::string_view payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    if (payload.find(R"("commandType": "query")") == std::string_view::npos) return;
    mosquitto_publish(client, nullptr, me->out_topic.c_str(), message->payloadlen, message->payload, 0, false);
}
