#pragma once
// The rules an agent key must meet before a session starts. The key is at once the MQTT client
// identifier and the subscribed topic, so a key the broker cannot serve as both would leave an
// agent that never receives a command, or one that takes commands addressed to other agents.

#include "agentV2/link/probe.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent_key {

// MQTT strings are at most 65535 bytes of UTF-8, and the link probe's topic carries the key
// after its prefix and a slash.
inline constexpr std::size_t max_bytes = 65535 - link_probe::reserved_prefix.size() - 1;

enum class Problem {
    empty,               // nothing but white space
    wildcard,            // +, # or *: the subscription would be a filter over other agents' topics
    reserved,            // begins with the link probe's prefix: it could be another agent's probe topic
    nul,                 // U+0000
    too_long,            // over max_bytes
    invalid_character,   // not UTF-8, a control character or a non-character
};

struct Refusal {
    Problem problem;
    std::string reason;  // English, for the log and the headless entry
};

// Why the key cannot be used, or nothing when it can.
std::optional<Refusal> refusal(std::string_view key);

// Leading or trailing white space is kept (the peer addresses the key as stored) but deserves a
// warning: it is rarely meant.
bool has_outer_white_space(std::string_view key);

// '/' or '.' is kept too, with a warning: some brokers map '/' to '.', so "lab/7" and "lab.7" may
// be one topic there, and either agent would take the other's commands.
bool may_alias(std::string_view key);

// The key for a message: in quotes with control characters escaped, a long one cut short with
// its length noted, so a message never carries a 64 KiB key.
std::string shown(std::string_view key);

}  // namespace agent_key
