#pragma once
// LinkProbe: proof, end to end, that the broker still delivers to the agent. A broker can keep a
// connection open and answer its pings while it has lost the agent's subscription; only a message
// that goes out and comes back shows the agent still hears. The agent publishes one small probe
// per interval to a topic of its own and must receive it back before the next one is due.
//
// The probe topic is the reserved prefix, a slash and the agent key. Keys that begin with the
// prefix are refused, so no agent's command topic can ever be another agent's probe topic, and
// each probe carries a random token of its session, so a stray message on the topic proves
// nothing. Network thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace link_probe {

// No agent key may begin with this (nor, where a broker maps '/' to '.', alias a probe topic).
inline constexpr std::string_view reserved_prefix = "orvanta-link-probe";

std::string topic(std::string_view key);

}  // namespace link_probe

class LinkProbe {
public:
    using Clock = std::chrono::steady_clock;

    explicit LinkProbe(std::chrono::milliseconds interval);

    // The broker accepted the connection: the subscriptions must be confirmed within an interval
    // of listening, or the broker is not delivering to the agent either.
    void await_subscriptions(Clock::time_point now);
    // The probe topic's subscription is confirmed: the first probe is due at once.
    void start(Clock::time_point now);
    // The broker refused the probe topic: nothing more is expected.
    void give_up();
    // The payload to publish now, if one is due.
    std::optional<std::string> due(Clock::time_point now);
    // Whether `payload` is the probe on its way; if so it is back.
    bool returned(std::string_view payload);
    // The network thread could not read for `time` (a command was being processed): a probe
    // waiting in the socket meanwhile is not late for it.
    void busy(Clock::duration time);
    // The probe on its way, or the subscriptions' confirmation, has been awaited a whole interval
    // of listening.
    bool overdue(Clock::time_point now) const;
    // Whether what is overdue is the subscriptions' confirmation.
    bool unsubscribed() const { return awaiting_since.has_value(); }

    bool ever_returned() const { return back_once; }
    const std::chrono::milliseconds interval;

private:
    const std::string token;  // random, one per session
    std::uint64_t sequence = 0;
    bool started = false;
    bool back_once = false;
    std::optional<Clock::time_point> awaiting_since;
    std::optional<std::string> outstanding;
    Clock::time_point sent_at{};
    Clock::time_point next_at{};
    Clock::duration busy_time{};
};
