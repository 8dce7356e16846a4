#pragma once
// Why a session's broker connection ended, in words a person understands: the reconnect warning,
// the panel's tooltip and orvanta-agentd's log all show it.

#include <chrono>
#include <string>

struct LinkEnd {
    enum class Kind {
        stopped,               // stop() was called
        unreachable,           // the connect call failed: name unknown, connection refused, time-out
        refused,               // the broker answered the connect request with a return code 1-5
        keep_alive,            // no traffic from the broker within the keep-alive time
        closed,                // the broker closed the connection
        lost,                  // the connection failed otherwise
        subscription_refused,  // the library or the broker refused the agent key's subscription
        deaf,                  // connected, but the broker no longer delivers the agent's messages to it
    };

    Kind kind = Kind::stopped;
    int code = 0;        // the library's result code, or the broker's return code for `refused`
    std::string reason;  // English, one line
};

namespace link_end {

// `error_number` is errno as the failing call left it.
LinkEnd unreachable(const std::string& broker, int rc, int error_number);
LinkEnd refused(const std::string& broker, int return_code);
LinkEnd loop_ended(const std::string& broker, int rc, int error_number);
LinkEnd subscription_refused(const std::string& broker, const std::string& shown_key, const std::string& by_whom);
// `waited`: how long the agent listened for its link probe; `ever_returned`: whether a probe
// came back at all on this connection (never: an ACL may be keeping the probe out).
LinkEnd deaf(const std::string& broker, std::chrono::milliseconds waited, bool ever_returned);
// The broker accepted the connection but did not confirm the agent's subscriptions in `waited`.
LinkEnd unconfirmed(const std::string& broker, std::chrono::milliseconds waited);

}  // namespace link_end
