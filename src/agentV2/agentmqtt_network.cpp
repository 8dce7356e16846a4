// The network pass: one turn of the loop, a burst of commands read on, the results sent, and what
// a stop still lets out.
#include "agentV2/agentmqtt.h"

#include "agentV2/log.h"
#include "json/plain_run.h"
#include "json/utf8.h"

#include <mosquitto.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// How long a pass reads on from a burst before the loop's own work (pings, queued publishes) has
// its turn again: a burst of commands to a slow instrument must not hold back the keep-alive.
constexpr auto burst_time = std::chrono::milliseconds(50);
// After a stop: how long a report still being collected is waited for, then how long what is
// queued may take to go out, and the passes that send it.
constexpr std::chrono::seconds report_wait{10};
constexpr std::chrono::seconds flush_time{1};
constexpr int flush_pass_ms = 100;

const agent_log::Logger& log() { return agent_log::channels().agentmqtt; }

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

void AgentMqtt::send_results() {
    for (json::Value& result : results) send(std::move(result));
    results.clear();
}
