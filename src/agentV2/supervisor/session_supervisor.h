#pragma once
// SessionSupervisor: keeps an agent connected without anyone watching. It owns the current
// AgentMqtt and turns it on the network thread; when a session's run() ends without a stop
// (the broker unreachable, refusing, gone or silent) it stops that session, so that its report
// thread ends, and starts a fresh one after a back-off. The registry and the transaction state
// carry over, so a peer in the middle of a transaction does not notice the reconnect.

#include "agentV2/agentmqtt.h"
#include "agentV2/supervisor/backoff.h"
#include "agentV2/supervisor/key_lock.h"
#include "agentV2/link/end.h"
#include "agentV2/supervisor/status_file.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// What the front ends show about the broker link.
struct LinkStatus {
    enum class State {
        connecting,  // the first attempt, or a new attempt after a retry delay
        connected,   // the broker confirmed the subscription to the agent key
        retrying,    // waiting `retry_in` after `last_end`
    };
    State state = State::connecting;
    LinkEnd last_end;
    std::chrono::milliseconds retry_in{0};
    bool duplicate_key_suspected = false;  // the broker keeps dropping the agent right after connecting
};

// How every session of one supervisor is made: the one place that knows the construction
// arguments of AgentMqtt.
struct SessionSettings {
    std::string client_id;
    std::string host;
    std::string subscribe_topic;
    std::string publish_topic;
    AgentMqtt::Options options;
};

class SessionSupervisor : public std::enable_shared_from_this<SessionSupervisor> {
public:
    // Called on the network thread at every change; never after stop() has returned.
    using Listener = std::function<void(const LinkStatus&)>;

    // Creates the first session on the calling thread, so a registry that cannot be made fails
    // here. `key_lock`, if any, is held until stop().
    SessionSupervisor(SessionSettings settings, std::unique_ptr<KeyLock> key_lock = nullptr, Listener listener = {},
                      BackoffOptions backoff = {});
    SessionSupervisor(const SessionSupervisor&) = delete;
    SessionSupervisor& operator=(const SessionSupervisor&) = delete;

    // Runs sessions one after another on the calling thread until stop(); returns once the
    // last one's run() has returned.
    void run();
    // From any thread: stops the current session, cancels a pending retry at once, withdraws
    // the status file and lets the key go; waits for no thread.
    void stop();
    // Keeps `status` up to date with the link and the reports. Set before run().
    void publish_status(std::shared_ptr<StatusFile> status);
    // The process ends without a stop: its status file goes now, the sessions run on.
    void withdraw_status();

    // The registry that all sessions of this supervisor share.
    AgentVisa& agent_visa() { return registry; }
    const SessionSettings& settings() const { return settings_; }
    // The session of the current attempt (for tests and diagnostics).
    std::shared_ptr<AgentMqtt> current_session();

private:
    std::shared_ptr<AgentMqtt> new_session(const AgentMqtt::Carried& carried);
    // After a session's run() has returned: the session of the next attempt, none once stopped.
    std::shared_ptr<AgentMqtt> successor(AgentMqtt& ended);
    void on_session_connected();
    std::shared_ptr<StatusFile> status_of_agent();
    void notify(LinkStatus status);
    // After a connection ended without a stop; returns the delay before the next attempt.
    // `confirmed`: the connection had proven itself end to end.
    std::chrono::milliseconds after_end(const LinkEnd& end, bool confirmed);
    void note_drop(const LinkEnd& end, std::chrono::steady_clock::duration held);
    // Waits out the delay, then for the ended session's report thread; false when stopped.
    bool wait_to_retry(std::chrono::milliseconds delay, AgentMqtt& ended);

    const SessionSettings settings_;
    const Listener listener;

    // Guards current, key_lock, stopping and status_file; notify() holds it so that nothing is reported after
    // stop() has returned.
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<AgentMqtt> current;
    std::unique_ptr<KeyLock> key_lock;
    bool stopping = false;
    // Written only while key_lock is held. Shared with the report threads, which may outlive
    // this supervisor.
    std::shared_ptr<StatusFile> status_file;

    // The first session's, shared by every later one; `current` always holds one of them.
    AgentVisa& registry;

    // Network thread only.
    Backoff backoff;
    std::chrono::steady_clock::time_point connected_at{};
    bool connected = false;
    std::deque<std::chrono::steady_clock::time_point> quick_drops;  // within the last minute
    bool duplicate_key_suspected = false;
};
