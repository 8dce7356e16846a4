#pragma once
// AgentMqtt: one agent session. The broker connection identified by the agent key, the command
// protocol carried on it, and the report loop.

#include "agentV2/agentvisa.h"
#include "agentV2/link/end.h"
#include "agentV2/link/probe.h"
#include "agentV2/registry/default_resource_manager.h"
#include "config/broker.h"
#include "json/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;

struct AgentMqttOptions {
    // Port, TLS and login from broker.json; the defaults are the plain link on port 1883.
    config::BrokerSettings broker;
    // Seams for tests; the defaults are the product's values.
    std::chrono::milliseconds report_period{10'000};
    // How often the link probe goes out, and how long each may take to come back.
    std::chrono::milliseconds probe_interval{30'000};
    // The interval clock. Steady, so that a step of the wall clock never changes an interval.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    visa::ResourceManagerFactory resource_manager = open_agent_resource_manager;
};

// Sessions live in a shared_ptr (std::make_shared): the network and report threads hold a
// reference for as long as they run, and nobody joins them.
class AgentMqtt : public std::enable_shared_from_this<AgentMqtt> {
public:
    using Options = AgentMqttOptions;
    using UpdateTime = std::unordered_map<json::Value, std::chrono::steady_clock::time_point, json::Hash>;

    // What a fresh connection takes over from the session before it, so that a reconnect is
    // invisible to a peer in the middle of a transaction.
    struct Carried {
        std::shared_ptr<AgentVisa> agent_visa;  // none: a new registry
        UpdateTime update_time;
        std::optional<json::Value> transaction_id;
    };

    // Creates the registry unless one is carried over; a new one opens the resource manager and
    // may throw.
    AgentMqtt(const std::string& client_id, std::string host, std::string subscribe_topic,
              std::string publish_topic, Options options = {}, Carried carried = {});
    AgentMqtt(const AgentMqtt&) = delete;
    AgentMqtt& operator=(const AgentMqtt&) = delete;

    // Connects, subscribes once the broker has accepted the connection, and turns the network
    // loop until it fails, the link probe stays away, or stop() is called.
    // Returns the failing pass's code, or 0 after stop(), once the report being collected and
    // what is queued have gone out (for at most a second once nothing is being produced).
    int run();
    // Clears the report flag and ends the network loop; waits for no thread.
    void stop();
    // Called on the network thread when the broker has confirmed the subscription to the agent
    // key: from then on commands reach the agent. Set before run().
    void set_connected_listener(std::function<void()> listener);
    // Called with a report's serial numbers once the report has been written to the broker
    // connection (on the network thread); a report the session could not send never is. Set
    // before run().
    void set_report_listener(std::function<void(const std::vector<std::string>&)> listener);
    // After run() has returned, on its thread: why the connection ended.
    const LinkEnd& end_cause() const { return end; }
    // After run() has returned, on its thread: whether the connection was proven end to end (its
    // link probe came back, or the key's subscription was confirmed where the broker would not
    // carry the probe).
    bool confirmed() const { return probe.ever_returned() || (key_subscribed && !probing); }
    // After run() has returned, on its thread: the state the next session takes over.
    Carried hand_over();
    // Whether the report thread is collecting or sending a report right now.
    bool reporting_now();
    void report();
    // Takes the message whole, so that its memory is gone before the library copies the text.
    // Returns the message id, or 0 when the library did not take the message (no connection).
    int send(json::Value data);
    // Sends the query results process_message left, on the network thread.
    void send_results();

    // A query's result is left for send_results: inside the library's message callback, the
    // library still holds two copies of the message, and an echoed value may be as large.
    void process_message(std::string_view message);
    bool is_valid_transaction(const std::optional<json::Value>& exec_transaction_id,
                              const json::Value& command_transaction_id);
    std::int64_t calc_time_interval(const json::Value& key);

private:
    struct ClientDeleter {
        void operator()(mosquitto* client) const;
    };

    static void on_connect(mosquitto* client, void* userdata, int rc, int flags) noexcept;
    static void on_message(mosquitto* client, void* userdata, const mosquitto_message* message) noexcept;
    static void on_publish(mosquitto* client, void* userdata, int mid) noexcept;
    static void on_subscribe(mosquitto* client, void* userdata, int mid, int qos_count,
                             const int* granted_qos) noexcept;
    static void on_log(mosquitto* client, void* userdata, int level, const char* text) noexcept;
    void send_report(const std::vector<std::string>& serial_numbers);
    void report_written(int mid);
    void use_broker_settings();
    // After the broker accepted the connection: the agent key's subscription, then the probe's.
    void subscribe();
    void key_subscription_acknowledged(bool refused);
    void probe_subscription_acknowledged(bool refused);
    // The probe due now, if any; false when the last one stayed away.
    bool check_probe();
    // The library's reason with OpenSSL's, when it gave one.
    void add_library_error(LinkEnd& ending) const;

    // One turn of the network loop, then the results of the messages it brought.
    int pass(int timeout_ms);
    void flush_after_stop();
    std::string broker() const;

    const std::unique_ptr<mosquitto, ClientDeleter> client;

public:
    const std::string host;
    const std::string subscribe_topic;
    const std::string publish_topic;

private:
    // Shared with the sessions that follow this one on reconnects.
    const std::shared_ptr<AgentVisa> registry;

public:
    AgentVisa& agent_visa;

private:
    // Network thread only.
    UpdateTime update_time;
    std::optional<json::Value> transaction_id;
    std::vector<json::Value> results;  // of the queries processed since the last send_results
    bool took_message = false;         // the pass under way has taken a message
    std::function<void()> connected_listener;
    std::function<void(const std::vector<std::string>&)> report_listener;
    int refused_code = 0;              // the broker's return code when it refused the connection
    bool subscription_failed = false;  // the broker refused the subscription
    int subscribe_error = 0;           // the library's code when it could not send a subscription
    int key_mid = 0;                   // of the subscription requests
    int probe_mid = 0;
    bool key_subscribed = false;
    bool probing = true;  // false once the broker refused the probe topic's subscription
    LinkProbe probe;
    const std::string probe_topic;
    bool host_name_mismatch = false;  // the TLS library said the certificate names another host
    LinkEnd end;

    std::atomic<bool> report_flag{true};
    // Guards `reporting` and the report thread's sleep; stop() clears report_flag under it so the
    // flush after a stop knows whether a report is still coming.
    std::mutex report_mutex;
    std::condition_variable report_wake;
    bool reporting = false;
    std::atomic<bool> loop_stopped{false};
    // Guards the three below: the report thread sends a report, the network thread writes it
    // out, possibly before the library's publish call has returned its id to the report thread.
    std::mutex report_out_mutex;
    bool report_in_flight = false;     // the report thread is inside the library's publish call
    std::vector<int> written_meanwhile;  // ids written out during that call
    std::optional<std::pair<int, std::vector<std::string>>> unwritten_report;  // id, serial numbers
    std::string library_error;  // the MQTT library's last error message; network thread only
    const Options options;
};
