/*
 * Tracks at most one awaited thing at a time against the interval. await_subscriptions() opens the
 * wait and start() or give_up() closes it; from start() on, due() hands out a payload, returned()
 * clears it and overdue() measures the wait. Both waits share busy_time, so each resets it when it
 * begins.
 */
#include "agentV2/link/probe.h"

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

void LinkProbe::await_subscriptions(Clock::time_point now) {
    awaiting_since = now;
    busy_time = Clock::duration::zero();
}

void LinkProbe::start(Clock::time_point now) {
    awaiting_since.reset();
    started = true;
    next_at = now;
}

void LinkProbe::give_up() { awaiting_since.reset(); }

std::optional<std::string> LinkProbe::due(Clock::time_point now) {
    if (!started || outstanding || now < next_at) return std::nullopt;
    outstanding = fmt::format("{} {}", token, ++sequence);
    sent_at = now;
    // Counted from the sending, not the return: with a 10 s interval, a probe back after 12 s
    // makes the next one due at once.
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
    // Time spent while nothing is awaited must not extend a later wait.
    if (outstanding || awaiting_since) busy_time += time;
}

bool LinkProbe::overdue(Clock::time_point now) const {
    if (awaiting_since) return now - *awaiting_since - busy_time >= interval;
    return outstanding && now - sent_at - busy_time >= interval;
}
