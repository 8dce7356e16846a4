/*
 * Runs the probe cycle: after start(), due() gives out a payload, returned() accepts exactly that
 * payload back, and overdue() tells when the wait has lasted an interval, not counting time passed
 * to busy(). One probe is out at a time.
 */
#include "agentV2/link_probe.h"

#include <fmt/format.h>

#include <random>

namespace link_probe {

std::string topic(std::string_view key) {
    std::string text(reserved_prefix);
    text += '/';
    text += key;
    return text;
}

}  // namespace link_probe

namespace {

std::string random_token() {
    std::random_device device;
    const std::uint64_t high = device();
    return fmt::format("{:016x}", (high << 32) ^ device());
}

}  // namespace

LinkProbe::LinkProbe(std::chrono::milliseconds interval) : interval(interval), token(random_token()) {}

void LinkProbe::start(Clock::time_point now) {
    started = true;
    next_at = now;
}

std::optional<std::string> LinkProbe::due(Clock::time_point now) {
    if (!started || outstanding || now < next_at) return std::nullopt;
    // The sequence number makes each payload differ, so a late copy of an earlier probe does not
    // match.
    outstanding = fmt::format("{} {}", token, ++sequence);
    sent_at = now;
    next_at = now + interval;
    busy_time = Clock::duration::zero();
    return outstanding;
}

bool LinkProbe::returned(std::string_view payload) {
    if (!outstanding || payload != *outstanding) return false;
    outstanding.reset();
    back_once = true;
    return true;
}

void LinkProbe::busy(Clock::duration time) {
    if (outstanding) busy_time += time;
}

bool LinkProbe::overdue(Clock::time_point now) const {
    // With a 10 s interval and 4 s busy, a probe sent at 0 s is overdue from 14 s.
    return outstanding && now - sent_at - busy_time >= interval;
}
