#include "agentV2/supervisor/session_supervisor.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/log.h"

#include <exception>
#include <utility>

namespace {

using namespace std::chrono_literals;

// A connection the broker drops this soon after accepting it, three times within a minute,
// suggests another client with the same identifier taking it over each time. One that proved
// itself end to end and held longer starts the back-off over; a quicker drop does not, so two
// agents with one key never knock each other off at the speed of the first delay.
constexpr auto quick_drop = 15s;
constexpr auto drop_window = 60s;
constexpr std::size_t drops_for_suspicion = 3;
// How often a retry looks whether the ended session's report thread has finished.
constexpr auto report_poll = 100ms;

const agent_log::Logger& log() { return agent_log::channels().agentmqtt; }

double seconds(std::chrono::milliseconds delay) { return static_cast<double>(delay.count()) / 1000.0; }

}  // namespace

SessionSupervisor::SessionSupervisor(SessionSettings settings, std::unique_ptr<KeyLock> key_lock, Listener listener,
                                     BackoffOptions backoff)
    : settings_(std::move(settings)),
      listener(std::move(listener)),
      current(new_session({})),
      key_lock(std::move(key_lock)),
      registry(current->agent_visa),
      backoff(backoff) {}

std::shared_ptr<AgentMqtt> SessionSupervisor::new_session(const AgentMqtt::Carried& carried) {
    return std::make_shared<AgentMqtt>(settings_.client_id, settings_.host, settings_.subscribe_topic,
                                       settings_.publish_topic, settings_.options, carried);
}

std::shared_ptr<AgentMqtt> SessionSupervisor::current_session() {
    const std::lock_guard lock(mutex);
    return current;
}

void SessionSupervisor::run() {
    std::shared_ptr<AgentMqtt> session = current_session();
    while (session) {
        notify({LinkStatus::State::connecting, {}, {}, duplicate_key_suspected});
        session->set_connected_listener([this] { on_session_connected(); });
        if (auto status = status_of_agent())
            session->set_report_listener([status](const std::vector<std::string>& serial_numbers) {
                status->reported(serial_numbers);
            });
        session->run();
        session = successor(*session);
    }
    LOG_INFO(log(), "Stopped; the connection to the MQTT broker {}:{} is closed.", settings_.host,
             settings_.options.broker.port);
}

std::shared_ptr<AgentMqtt> SessionSupervisor::successor(AgentMqtt& ended) {
    {
        const std::lock_guard lock(mutex);
        if (stopping) return nullptr;
    }
    LinkEnd end = ended.end_cause();
    bool confirmed = ended.confirmed();
    ended.stop();  // its report thread ends
    const AgentMqtt::Carried carried = ended.hand_over();
    for (;;) {
        if (!wait_to_retry(after_end(end, std::exchange(confirmed, false)), ended)) return nullptr;
        std::shared_ptr<AgentMqtt> next;
        try {
            // Made outside the lock: the client takes locks of its own that its callbacks hold
            // while they report to this supervisor.
            next = new_session(carried);
        } catch (const std::exception& error) {
            // The registry is carried over: only the MQTT client can fail to be made here.
            end = {LinkEnd::Kind::lost, 0, std::string("cannot create a new MQTT client: ") + error.what()};
            continue;
        }
        const std::lock_guard lock(mutex);
        if (stopping) return nullptr;
        current = next;
        return next;
    }
}

void SessionSupervisor::stop() {
    std::shared_ptr<AgentMqtt> session;
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        session = current;
        // The file goes before the lock, so a reader never finds it without its agent.
        if (status_file) status_file->withdraw();
        key_lock.reset();
    }
    wake.notify_all();
    if (session) session->stop();
}

void SessionSupervisor::on_session_connected() {
    connected = true;
    connected_at = std::chrono::steady_clock::now();
    LOG_INFO(log(), "Connected to the MQTT broker {}:{}.", settings_.host, settings_.options.broker.port);
    notify({LinkStatus::State::connected, {}, {}, duplicate_key_suspected});
}

void SessionSupervisor::publish_status(std::shared_ptr<StatusFile> status) {
    const std::lock_guard lock(mutex);
    status_file = std::move(status);
}

void SessionSupervisor::withdraw_status() {
    const std::lock_guard lock(mutex);
    if (status_file) status_file->withdraw();
}

std::shared_ptr<StatusFile> SessionSupervisor::status_of_agent() {
    const std::lock_guard lock(mutex);
    return status_file;
}

void SessionSupervisor::notify(LinkStatus status) {
    const std::lock_guard lock(mutex);
    if (stopping) return;
    if (status_file) status_file->link(status);
    if (listener) listener(status);
}

std::chrono::milliseconds SessionSupervisor::after_end(const LinkEnd& end, bool confirmed) {
    const auto held = connected ? std::chrono::steady_clock::now() - connected_at : std::chrono::steady_clock::duration{};
    const bool was_connected = std::exchange(connected, false);
    if (was_connected) note_drop(end, held);
    const bool refused = end.kind == LinkEnd::Kind::refused || end.kind == LinkEnd::Kind::subscription_refused;
    const auto delay = backoff.next(refused, confirmed && held >= quick_drop);
    LOG_WARNING(log(), "Broker connection ended: {}. Reconnecting in {:.1f} s.", end.reason, seconds(delay));
    notify({LinkStatus::State::retrying, end, delay, duplicate_key_suspected});
    return delay;
}

void SessionSupervisor::note_drop(const LinkEnd& end, std::chrono::steady_clock::duration held) {
    const auto now = std::chrono::steady_clock::now();
    if (held >= drop_window) {
        quick_drops.clear();
        duplicate_key_suspected = false;
    }
    const bool dropped = end.kind == LinkEnd::Kind::closed || end.kind == LinkEnd::Kind::lost;
    if (!dropped || held >= quick_drop) return;
    quick_drops.push_back(now);
    while (now - quick_drops.front() > drop_window) quick_drops.pop_front();
    if (quick_drops.size() < drops_for_suspicion || duplicate_key_suspected) return;
    duplicate_key_suspected = true;
    LOG_ERROR(log(),
              "Error occurred. the MQTT broker {}:{} dropped the connection {} times within a minute, each time "
              "shortly after accepting it: another client may be using the same agent key {}",
              settings_.host, settings_.options.broker.port, quick_drops.size(), agent_key::shown(settings_.client_id));
}

bool SessionSupervisor::wait_to_retry(std::chrono::milliseconds delay, AgentMqtt& ended) {
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, delay, [this] { return stopping; })) return false;
    // Never two report threads: a collection that outlasts the delay is waited for.
    while (!stopping) {
        lock.unlock();
        const bool reporting = ended.reporting_now();
        lock.lock();
        if (!reporting) return !stopping;
        wake.wait_for(lock, report_poll, [this] { return stopping; });
    }
    return false;
}
