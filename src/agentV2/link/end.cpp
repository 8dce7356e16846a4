/*
 * Builds the LinkEnd for the ways a broker connection can fail: a kind, a numeric code and one
 * formatted English sentence. The functions keep no state and read no errno themselves, so the
 * caller passes errno as it was right after the failing call. Two separate sets of numbers pass
 * through here, the library's results and the broker's return codes, and each has its own helper
 * for the wording.
 */
#include "agentV2/link/end.h"

#include "agentV2/link/system_error.h"

#include <mosquitto.h>

#include <fmt/format.h>


namespace link_end {

namespace {

// MOSQ_ERR_ERRNO only says that a system call failed, so the words come from errno; for other
// results `error_number` is ignored and may be stale.
std::string library_reason(int rc, int error_number) {
    return rc == MOSQ_ERR_ERRNO ? system_error_text(error_number) : mosquitto_strerror(rc);
}

// The return codes of MQTT 3.1.1.
const char* refusal_reason(int return_code) {
    switch (return_code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return "unknown return code";
    }
}

}  // namespace

LinkEnd unreachable(const std::string& broker, int rc, int error_number) {
    return {LinkEnd::Kind::unreachable, rc,
            fmt::format("cannot connect to the MQTT broker {}: {}", broker, library_reason(rc, error_number))};
}

// `return_code` is the broker's number, not a MOSQ_ERR_ one: 5 means "not authorised" here, but
// MOSQ_ERR_CONN_REFUSED in the library.
LinkEnd refused(const std::string& broker, int return_code) {
    return {LinkEnd::Kind::refused, return_code,
            fmt::format("the MQTT broker {} refused the connection (return code {}: {})", broker, return_code,
                        refusal_reason(return_code))};
}

LinkEnd loop_ended(const std::string& broker, int rc, int error_number) {
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
        return {LinkEnd::Kind::keep_alive, rc,
                fmt::format("no answer from the MQTT broker {} within the keep-alive time", broker)};
    case MOSQ_ERR_CONN_LOST:
        return {LinkEnd::Kind::closed, rc, fmt::format("the MQTT broker {} closed the connection", broker)};
    // The code is left out of the text, since it is the same for every errno.
    case MOSQ_ERR_ERRNO:
        return {LinkEnd::Kind::lost, rc,
                fmt::format("the connection to the MQTT broker {} was lost: {}", broker, system_error_text(error_number))};
    default:
        return {LinkEnd::Kind::lost, rc,
                fmt::format("the connection to the MQTT broker {} failed: {} (code {})", broker,
                            library_reason(rc, error_number), rc)};
    }
}

// `by_whom` opens the sentence, so it must read as its subject. The code stays 0, as no result
// code is passed in.
LinkEnd subscription_refused(const std::string& broker, const std::string& shown_key, const std::string& by_whom) {
    return {LinkEnd::Kind::subscription_refused, 0,
            fmt::format("{} refused the subscription to the agent key {} on the MQTT broker {}", by_whom, shown_key,
                        broker)};
}

// The cast to double keeps the fraction: 1500 ms reads "1.5 s", where integer division would give
// 1.
LinkEnd deaf(const std::string& broker, std::chrono::milliseconds waited, bool ever_returned) {
    return {LinkEnd::Kind::deaf, 0,
            fmt::format("the broker no longer delivers messages to the agent: its link probe did not come back from "
                        "the MQTT broker {} within {:.1f} s{}",
                        broker, static_cast<double>(waited.count()) / 1000.0,
                        ever_returned ? "" : " (none came back on this connection: the broker may not let the agent "
                                             "publish or read its probe topic)")};
}

// Shares the kind `deaf` with a lost probe, so only the reason tells the two apart.
LinkEnd unconfirmed(const std::string& broker, std::chrono::milliseconds waited) {
    return {LinkEnd::Kind::deaf, 0,
            fmt::format("the broker no longer delivers messages to the agent: the MQTT broker {} did not confirm "
                        "the agent's subscriptions within {:.1f} s",
                        broker, static_cast<double>(waited.count()) / 1000.0)};
}

}  // namespace link_end
