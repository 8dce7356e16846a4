// The broker session: the client, its connection and how the connection ended. The network pass,
// the subscriptions with the link probe, and the reports each have a file of their own.
#include "agentV2/agentmqtt.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/log.h"

#include <mosquitto.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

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

}  // namespace

void AgentMqtt::ClientDeleter::operator()(mosquitto* client) const { mosquitto_destroy(client); }

AgentMqtt::AgentMqtt(const std::string& client_id, std::string host, std::string subscribe_topic,
                     std::string publish_topic, Options options, Carried carried)
    : client(new_client(client_id, this)),
      host(std::move(host)),
      subscribe_topic(std::move(subscribe_topic)),
      publish_topic(std::move(publish_topic)),
      registry(carried.agent_visa ? std::move(carried.agent_visa)
                                  : std::make_shared<AgentVisa>(options.resource_manager)),
      agent_visa(*registry),
      update_time(std::move(carried.update_time)),
      transaction_id(std::move(carried.transaction_id)),
      probe(options.probe_interval),
      probe_topic(link_probe::topic(this->subscribe_topic)),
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
    use_broker_settings();
}

// The library's own login and TLS; throws when it refuses the settings.
void AgentMqtt::use_broker_settings() {
    const config::BrokerSettings& broker = options.broker;
    auto check = [](int rc, const char* what) {
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("cannot use the broker's ") + what + ": " + mosquitto_strerror(rc));
    };
    if (broker.login) {
        const auto& password = broker.login->password;
        check(mosquitto_username_pw_set(client.get(), broker.login->username.c_str(), password ? password->c_str() : nullptr),
              "user name");
    }
    if (!broker.tls) return;
    const config::Tls& tls = *broker.tls;
    auto name = [](const std::optional<std::string>& file) { return file ? file->c_str() : nullptr; };
    if (!tls.ca_file) check(mosquitto_int_option(client.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1), "system CA store");
    if (tls.ca_file || tls.cert_file)
        check(mosquitto_tls_set(client.get(), name(tls.ca_file), nullptr, name(tls.cert_file), name(tls.key_file), nullptr),
              "TLS files");
    check(mosquitto_tls_insecure_set(client.get(), !tls.verify_hostname), "TLS host name check");
    // OpenSSL's reason for a failed handshake reaches us only through the library's log.
    mosquitto_log_callback_set(client.get(), &AgentMqtt::on_log);
}

int AgentMqtt::run() {
    if (loop_stopped) return MOSQ_ERR_SUCCESS;  // stopped before it began
    const int connected = mosquitto_connect(client.get(), host.c_str(), options.broker.port, keep_alive_seconds);
    if (connected != MOSQ_ERR_SUCCESS) {
        end = link_end::unreachable(broker(), connected, errno);
        add_library_error(end);
        return connected;
    }
    {
        const std::lock_guard lock(report_mutex);
        if (!loop_stopped) report_flag = true;
    }
    int result = MOSQ_ERR_SUCCESS;
    bool hears = true;
    while (result == MOSQ_ERR_SUCCESS && !loop_stopped && !subscription_failed && !subscribe_error && hears) {
        result = pass(pass_timeout_ms);
        hears = check_probe();
    }
    const int loop_errno = errno;
    if (loop_stopped) {
        flush_after_stop();
        end = LinkEnd{};
        return MOSQ_ERR_SUCCESS;
    }
    if (subscribe_error) {
        end = link_end::subscription_refused(broker(), agent_key::shown(subscribe_topic), "the MQTT library");
        LOG_ERROR(log(), "Error occurred. {}: {}", end.reason, mosquitto_strerror(subscribe_error));
        return subscribe_error;
    }
    if (result == MOSQ_ERR_SUCCESS && !hears) {
        end = probe.unsubscribed() ? link_end::unconfirmed(broker(), probe.interval)
                                   : link_end::deaf(broker(), probe.interval, probe.ever_returned());
        return MOSQ_ERR_CONN_LOST;
    }
    if (subscription_failed) {
        end = link_end::subscription_refused(broker(), agent_key::shown(subscribe_topic), "the MQTT broker");
        return MOSQ_ERR_ACL_DENIED;
    }
    end = refused_code ? link_end::refused(broker(), refused_code) : link_end::loop_ended(broker(), result, loop_errno);
    add_library_error(end);
    return result;
}

// A failed TLS handshake reads "A TLS error occurred." in the library's words; the reason
// is in OpenSSL's, except for a certificate that names another host, which only the
// library's own check tells.
void AgentMqtt::add_library_error(LinkEnd& ending) const {
    if (host_name_mismatch) {
        ending.reason += fmt::format(" (host name mismatch: the broker's certificate does not name the host '{}')", host);
    } else if (!library_error.empty()) {
        ending.reason += " (" + library_error + ")";
    }
}

void AgentMqtt::stop() {
    {
        const std::lock_guard lock(report_mutex);
        report_flag = false;
    }
    report_wake.notify_all();
    loop_stopped = true;
}

void AgentMqtt::set_connected_listener(std::function<void()> listener) { connected_listener = std::move(listener); }

void AgentMqtt::set_report_listener(std::function<void(const std::vector<std::string>&)> listener) {
    report_listener = std::move(listener);
}

AgentMqtt::Carried AgentMqtt::hand_over() { return {registry, std::move(update_time), std::move(transaction_id)}; }

std::string AgentMqtt::broker() const { return host + ":" + std::to_string(options.broker.port); }

void AgentMqtt::on_connect(mosquitto*, void* userdata, int rc, int) noexcept {
    auto* self = static_cast<AgentMqtt*>(userdata);
    std::printf("rc: %d\n", rc);
    std::fflush(stdout);
    if (rc != 0) {
        self->refused_code = rc;
        return;
    }
    self->probe.await_subscriptions(LinkProbe::Clock::now());
    self->subscribe();
}

void AgentMqtt::on_log(mosquitto*, void* userdata, int level, const char* text) noexcept {
    if (level != MOSQ_LOG_ERR || !text) return;
    try {
        auto* self = static_cast<AgentMqtt*>(userdata);
        // OpenSSL's "certificate verify failed" follows and says no more.
        if (std::strstr(text, "host name verification failed")) self->host_name_mismatch = true;
        self->library_error = text;
    } catch (...) {
        // Only a reason for a message; losing it costs nothing else.
    }
}
