// The broker session: connection, network loop, callbacks, report loop and publishing.
#include "agentV2/agentmqtt.h"

#include "agentV2/log.h"
#include "json/utf8.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr int keep_alive_seconds = 60;
constexpr int pass_timeout_ms = 1000;

const agent_log::Logger& log() { return agent_log::channels().agentmqtt; }

mosquitto* new_client(const std::string& client_id, void* session) {
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    mosquitto* client = mosquitto_new(client_id.c_str(), true, session);
    if (!client) {
        throw std::runtime_error("cannot create the MQTT client for client id '" + client_id +
                                 "': " + std::strerror(errno));
    }
    return client;
}

std::string connect_failure(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

// First invalid byte of a payload that is not UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (json::detail::next_char(text, pos) == json::detail::invalid_byte) return start;
    }
    return std::string_view::npos;
}

}  // namespace

std::int64_t wall_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void AgentMqtt::ClientDeleter::operator()(mosquitto* client) const { mosquitto_destroy(client); }

AgentMqtt::AgentMqtt(const std::string& client_id, std::string host, std::string subscribe_topic,
                     std::string publish_topic, Options options)
    : client(new_client(client_id, this)),
      host(std::move(host)),
      subscribe_topic(std::move(subscribe_topic)),
      publish_topic(std::move(publish_topic)),
      agent_visa(options.resource_manager),
      options(std::move(options)) {
    mosquitto_connect_with_flags_callback_set(client.get(), &AgentMqtt::on_connect);
    mosquitto_message_callback_set(client.get(), &AgentMqtt::on_message);
    mosquitto_publish_callback_set(client.get(), &AgentMqtt::on_publish);
    mosquitto_subscribe_callback_set(client.get(), &AgentMqtt::on_subscribe);
    // Small messages in bursts otherwise wait for Nagle's algorithm.
    mosquitto_int_option(client.get(), MOSQ_OPT_TCP_NODELAY, 1);
    // The report thread publishes while the network thread turns the loop: in this mode the
    // library locks for itself and hands every publish to the network loop. A lock of ours around
    // publish would deadlock against the library's callback lock, held while a command runs.
    mosquitto_threaded_set(client.get(), true);
}

int AgentMqtt::run() {
    const int connected = mosquitto_connect(client.get(), host.c_str(), options.port, keep_alive_seconds);
    if (connected != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "Error: cannot connect to the MQTT broker %s:%d: %s\n", host.c_str(), options.port,
                     connect_failure(connected).c_str());
        return connected;
    }
    mosquitto_subscribe(client.get(), nullptr, subscribe_topic.c_str(), 0);
    report_flag = true;
    int result = MOSQ_ERR_SUCCESS;
    while (result == MOSQ_ERR_SUCCESS && !loop_stopped) result = mosquitto_loop(client.get(), pass_timeout_ms, 1);
    return loop_stopped ? MOSQ_ERR_SUCCESS : result;
}

void AgentMqtt::stop() {
    report_flag = false;
    loop_stopped = true;
}

void AgentMqtt::report() {
    while (report_flag) {
        json::Value::Array serial_numbers;
        for (auto& serial_number : agent_visa.collect_resources()) serial_numbers.emplace_back(std::move(serial_number));
        send(json::Value::Object{
            {"agentKey", subscribe_topic}, {"serialNumbers", std::move(serial_numbers)}, {"tag", "report"}});
        std::this_thread::sleep_for(options.report_period);
    }
}

void AgentMqtt::send(const json::Value& data) {
    LOG_DEBUG(log(), "Send Message: {}", json::repr(data));
    const std::string text = json::write(data);
    mosquitto_publish(client.get(), nullptr, publish_topic.c_str(), static_cast<int>(text.size()), text.data(), 0,
                      false);
}

void AgentMqtt::on_connect(mosquitto*, void* userdata, int rc, int) noexcept {
    auto* self = static_cast<AgentMqtt*>(userdata);
    std::printf("rc: %d\n", rc);
    std::fflush(stdout);
    try {
        // The report thread keeps the session alive for as long as it runs.
        std::thread([session = self->shared_from_this()] { session->report(); }).detach();
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. cannot start the report thread: {}", error.what());
    }
}

void AgentMqtt::on_message(mosquitto*, void* userdata, const mosquitto_message* message) noexcept {
    auto* self = static_cast<AgentMqtt*>(userdata);
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
    try {
        if (const auto at = invalid_utf8_at(payload); at != std::string_view::npos) {
            throw std::invalid_argument("payload is not valid UTF-8 (byte " + std::to_string(at) + ")");
        }
        self->process_message(payload);
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. message abandoned: {}", error.what());
    }
}

void AgentMqtt::on_publish(mosquitto*, void*, int mid) noexcept { LOG_DEBUG(log(), "mid: {}", mid); }

void AgentMqtt::on_subscribe(mosquitto*, void*, int mid, int qos_count, const int* granted_qos) noexcept {
    json::Value::Array granted;
    for (int i = 0; i < qos_count; ++i) granted.emplace_back(granted_qos[i]);
    LOG_DEBUG(log(), "Subscribed: {} {}", mid, json::repr(granted));
}
