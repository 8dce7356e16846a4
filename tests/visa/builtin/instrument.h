#pragma once
// A scripted instrument for the transport tests, served by any of the simulated peers.

#include "sim/response.h"
#include "visa/builtin/session.h"

#include <atomic>
#include <chrono>
#include <string>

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
