// The broker session: connection, network loop, callbacks, report loop and publishing.
#include "agentV2/agentmqtt.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/log.h"
#include "json/plain_run.h"
#include "json/utf8.h"

#include <mosquitto.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr int keep_alive_seconds = 60;
constexpr int pass_timeout_ms = 1000;
// How long a pass reads on from a burst before the loop's own work (pings, queued publishes) has
// its turn again: a burst of commands to a slow instrument must not hold back the keep-alive.
constexpr auto burst_time = std::chrono::milliseconds(50);
// After a stop: how long a report still being collected is waited for, then how long what is
// queued may take to go out, and the passes that send it.
constexpr std::chrono::seconds report_wait{10};
constexpr std::chrono::seconds flush_time{1};
constexpr int flush_pass_ms = 100;
// The granted QoS of a refused subscription.
constexpr int subscription_failure = 0x80;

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

// First invalid byte of a payload that is not UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += json::detail::ascii_run(text.substr(pos));
        if (pos == text.size()) break;
        const std::size_t start = pos;
        if (json::detail::next_char(text, pos) == json::detail::invalid_byte) return start;
    }
    return std::string_view::npos;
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

bool AgentMqtt::check_probe() {
    const auto now = LinkProbe::Clock::now();
    if (probe.overdue(now)) return false;
    if (const auto payload = probe.due(now)) {
        mosquitto_publish(client.get(), nullptr, probe_topic.c_str(), static_cast<int>(payload->size()), payload->data(),
                          0, false);
    }
    return true;
}

// A query result published while the last pass processed its command, and a report whose
// collection the stop found under way, are still queued for the network loop: send them.
void AgentMqtt::flush_after_stop() {
    const auto report_deadline = std::chrono::steady_clock::now() + report_wait;
    std::optional<std::chrono::steady_clock::time_point> flush_deadline;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (reporting_now()) {
            if (now > report_deadline) return;
        } else {
            if (!flush_deadline) flush_deadline = now + flush_time;
            if (!mosquitto_want_write(client.get()) || now > *flush_deadline) return;
        }
        if (pass(flush_pass_ms) != MOSQ_ERR_SUCCESS) return;
    }
}

// A message's records reach each log output in one write, at the end of the pass or as the next
// message of a burst begins; a query's only after its result has gone out: the peer waits for
// that, not for the log.
int AgentMqtt::pass(int timeout_ms) {
    const agent_log::HeldRecords held;
    took_message = false;
    int result = mosquitto_loop(client.get(), timeout_ms, 1);
    // In a burst of commands that await no result, the next is read without first waiting for
    // the socket: a system call less per command. A read that finds nothing ends the burst.
    if (took_message) {
        const auto burst_end = std::chrono::steady_clock::now() + burst_time;
        while (result == MOSQ_ERR_SUCCESS && took_message && results.empty() && !loop_stopped &&
               std::chrono::steady_clock::now() < burst_end) {
            took_message = false;
            result = mosquitto_loop_read(client.get(), 1);
        }
    }
    const bool answered = !results.empty();
    send_results();
    if (answered && result == MOSQ_ERR_SUCCESS) {
        result = mosquitto_loop_write(client.get(), 1);
        // On a processor it shares with the broker or the client, they take the results on
        // before this thread writes the log: otherwise they wait until it blocks.
        std::this_thread::yield();
    }
    return result;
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

bool AgentMqtt::reporting_now() {
    const std::lock_guard lock(report_mutex);
    return reporting;
}

std::string AgentMqtt::broker() const { return host + ":" + std::to_string(options.broker.port); }

// The sleep ends early at a stop, so a stopped session's report thread does not linger.
void AgentMqtt::report() {
    std::unique_lock lock(report_mutex);
    while (report_flag) {
        reporting = true;
        lock.unlock();
        send_report(agent_visa.collect_resources());
        lock.lock();
        reporting = false;
        report_wake.wait_for(lock, options.report_period, [this] { return !report_flag; });
    }
}

// A report counts (for the status file) only once it is on the wire: one collected while the
// connection went away is dropped by the library and must never show as the last report.
void AgentMqtt::send_report(const std::vector<std::string>& serial_numbers) {
    {
        const std::lock_guard lock(report_out_mutex);
        report_in_flight = true;
        written_meanwhile.clear();
    }
    const int mid = send(json::Value::Object{{"agentKey", subscribe_topic},
                                             {"serialNumbers", json::Value::Array(serial_numbers.begin(), serial_numbers.end())},
                                             {"tag", "report"}});
    {
        const std::lock_guard lock(report_out_mutex);
        report_in_flight = false;
        const bool written = std::find(written_meanwhile.begin(), written_meanwhile.end(), mid) != written_meanwhile.end();
        written_meanwhile.clear();
        unwritten_report.reset();
        if (mid == 0) return;
        if (!written) {
            unwritten_report.emplace(mid, serial_numbers);
            return;
        }
    }
    if (report_listener) report_listener(serial_numbers);
}

void AgentMqtt::report_written(int mid) {
    std::vector<std::string> serial_numbers;
    {
        const std::lock_guard lock(report_out_mutex);
        if (report_in_flight) written_meanwhile.push_back(mid);
        if (!unwritten_report || unwritten_report->first != mid) return;
        serial_numbers = std::move(unwritten_report->second);
        unwritten_report.reset();
    }
    if (report_listener) report_listener(serial_numbers);
}

int AgentMqtt::send(json::Value data) {
    LOG_DEBUG(log(), "Send Message: {}", json::repr(data));
    const std::string text = json::write(data);
    data = json::Value();  // an echoed value may be as large as the payload it came in
    int mid = 0;
    const int rc = mosquitto_publish(client.get(), &mid, publish_topic.c_str(), static_cast<int>(text.size()),
                                     text.data(), 0, false);
    if (rc == MOSQ_ERR_SUCCESS) return mid;
    LOG_DEBUG(log(), "Message not sent: {}", mosquitto_strerror(rc));
    return 0;
}

void AgentMqtt::send_results() {
    for (json::Value& result : results) send(std::move(result));
    results.clear();
}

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

// Only now: a request sent before the acknowledgement was read meets a broker that may already
// have refused the login and closed, and the refusal would read as a broken pipe.
void AgentMqtt::subscribe() {
    int rc = mosquitto_subscribe(client.get(), &key_mid, subscribe_topic.c_str(), 0);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_subscribe(client.get(), &probe_mid, probe_topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) subscribe_error = rc;
}

// Commands reach the agent from here on: announce it with the first report.
void AgentMqtt::key_subscription_acknowledged(bool refused) {
    if (refused) {
        // Without its subscription the agent could never receive a command: the session has failed.
        subscription_failed = true;
        return;
    }
    key_subscribed = true;
    try {
        // The report thread keeps the session alive for as long as it runs.
        std::thread([session = shared_from_this()] { session->report(); }).detach();
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. cannot start the report thread: {}", error.what());
    }
    if (!connected_listener) return;
    try {
        connected_listener();
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. {}", error.what());
    }
}

void AgentMqtt::probe_subscription_acknowledged(bool refused) {
    if (!refused) {
        probe.start(LinkProbe::Clock::now());
        return;
    }
    probing = false;
    probe.give_up();
    LOG_WARNING(log(),
                "The MQTT broker {} refused the subscription to the link probe topic {}: the agent cannot notice "
                "when the broker stops delivering messages to it. Let the agent read and write that topic.",
                broker(), agent_key::shown(probe_topic));
}

void AgentMqtt::on_message(mosquitto*, void* userdata, const mosquitto_message* message) noexcept {
    auto* self = static_cast<AgentMqtt*>(userdata);
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
    if (message->topic && self->probe_topic == message->topic) {
        // Never a command; a stray message there proves nothing and is dropped.
        self->probe.returned(payload);
        return;
    }
    self->took_message = true;
    const auto began = LinkProbe::Clock::now();
    // A crash loses at most the records of the message in progress, not those of one before it
    // in the same pass.
    agent_log::write_own_held_records();
    try {
        if (const auto at = invalid_utf8_at(payload); at != std::string_view::npos) {
            throw std::invalid_argument("payload is not valid UTF-8 (byte " + std::to_string(at) + ")");
        }
        self->process_message(payload);
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. message abandoned: {}", json::log_safe(error.what()));
    }
    self->probe.busy(LinkProbe::Clock::now() - began);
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

void AgentMqtt::on_publish(mosquitto*, void* userdata, int mid) noexcept {
    LOG_DEBUG(log(), "mid: {}", mid);
    try {
        static_cast<AgentMqtt*>(userdata)->report_written(mid);
    } catch (const std::exception& error) {
        LOG_ERROR(log(), "Error occurred. {}", error.what());
    }
}

void AgentMqtt::on_subscribe(mosquitto*, void* userdata, int mid, int qos_count, const int* granted_qos) noexcept {
    auto* self = static_cast<AgentMqtt*>(userdata);
    json::Value::Array granted;
    bool refused = false;
    for (int i = 0; i < qos_count; ++i) {
        granted.emplace_back(granted_qos[i]);
        refused = refused || granted_qos[i] == subscription_failure;
    }
    LOG_DEBUG(log(), "Subscribed: {} {}", mid, json::repr(granted));
    if (mid == self->probe_mid) {
        self->probe_subscription_acknowledged(refused);
        return;
    }
    if (mid != self->key_mid) return;
    self->key_subscription_acknowledged(refused);
    if (!refused) return;
    LOG_ERROR(log(), "Error occurred. the MQTT broker {} refused the subscription to the agent key {} (granted {})",
              self->broker(), agent_key::shown(self->subscribe_topic), json::repr(granted));
}
