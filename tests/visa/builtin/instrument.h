#pragma once
// A scripted instrument for the transport tests, served by any of the simulated peers.

#include "sim/response.h"
#include "visa/builtin/session.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

inline const std::string identity = "ACME,PS-1,A123,1.0\n";
inline const std::string long_reply = std::string(100, 'p') + "\n";
inline constexpr std::chrono::milliseconds test_timeout{500};

struct ScriptedInstrument {
    std::atomic<int> pings{0};
    std::atomic<bool> next_identity_late{false};  // the next "*IDN?" replies three timeouts late

    sim::Response operator()(const std::string& message) {
        if (message == "*IDN?")
            return {identity, next_identity_late.exchange(false) ? test_timeout * 3 : std::chrono::milliseconds(0)};
        if (message == "PIECES?") return {long_reply, {}, 7};
        if (message == "NOEND?") return {"no terminator"};
        if (message == "SLOW?") return {"slow\n", test_timeout * 3};
        if (message == "FAST?") return {"fast\n"};
        // Late, but within a timeout after the query gave up.
        if (message == "LATE?") return {"late\n", test_timeout * 3 / 2};
        if (message == "LATEPIECES?") return {"late in pieces\n", test_timeout * 3 / 2, 3};
        // Later than that: it arrives as the next query is answered.
        if (message == "VERYLATE?") return {"very late\n", test_timeout * 5 / 2};
        // Any lateness: nine timeouts.
        if (message == "LATEST?") return {"latest\n", test_timeout * 9};
        if (message == "JUNK?") return {std::string(3 * visa::builtin::max_message_size, 'j')};
        if (message == "BIG?") return {std::string(visa::builtin::max_message_size + 10, 'x') + "\n"};
        if (message == "DROP") return {std::nullopt, {}, 0, true};
        if (message.starts_with("LEN ")) return {std::to_string(message.size()) + "\n"};
        if (message == "PING") ++pings;
        return {};  // silent
    }

    sim::Behaviour behaviour() {
        return [this](const std::string& message) { return (*this)(message); };
    }
};

// An instrument switched off for its next commands: it answers none of them until the last
// arrives, then all of them in turn, or, power-cycled, the last alone. Slow to start, it may
// stay one reply behind for a few more commands, so that a late reply comes out only as the
// next command goes in.
struct SwitchedInstrument {
    ScriptedInstrument scripted;
    std::mutex mutex;      // guards the fields below; the server calls in from its own thread
    int commands_off = 0;  // the next commands held, the last of them included
    bool power_cycle = false;
    int commands_lagging = 0;
    std::deque<std::string> replies_due;

    void switch_off_for(int commands, bool loses_them, int lagging = 0) {
        std::lock_guard lock(mutex);
        commands_off = commands;
        power_cycle = loses_them;
        commands_lagging = lagging;
    }

    sim::Response operator()(const std::string& message) {
        sim::Response response = scripted(message);
        std::lock_guard lock(mutex);
        if (response.reply) replies_due.push_back(*response.reply);
        if (commands_off > 0) {
            if (--commands_off > 0) return {};
            if (power_cycle) replies_due.erase(replies_due.begin(), replies_due.end() - (response.reply ? 1 : 0));
        }
        const std::size_t behind = commands_lagging > 0 && !replies_due.empty() ? 1 : 0;
        if (commands_lagging > 0) --commands_lagging;
        std::string sent;
        for (; replies_due.size() > behind; replies_due.pop_front()) sent += replies_due.front();
        response.reply = sent.empty() ? std::nullopt : std::optional(sent);
        return response;
    }

    sim::Behaviour behaviour() {
        return [this](const std::string& message) { return (*this)(message); };
    }
};
