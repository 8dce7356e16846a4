/*
 * Decides whether an agent key can be used in MQTT topics and renders keys for messages. refusal()
 * gives the first reason against a key, or nothing when it passes. The other checks refuse nothing
 * themselves: they only report outer white space or a possible clash between keys. All of it is
 * stateless, and keys are walked by decoded character where white space or display matters.
 */
#include "agentV2/link/agent_key.h"

#include "json/utf8.h"

#include <mosquitto.h>

#include <fmt/format.h>

#include <array>

namespace agent_key {

namespace {

// Counted in characters, not bytes: 64 three-byte characters take up 192 bytes of the output.
constexpr std::size_t shown_chars = 64;

// ASCII white space, no-break space, ideographic space (an easy slip with a Chinese input
// method) and the byte-order mark.
bool is_white_space(char32_t c) {
    constexpr std::array<char32_t, 9> spaces{U' ', U'\t', U'\n', U'\v', U'\f', U'\r', 0xA0, 0x3000, 0xFEFF};
    for (char32_t space : spaces)
        if (c == space) return true;
    return false;
}

}  // namespace

std::optional<Refusal> refusal(std::string_view key) {
    // Stays true for an empty key, whose loop never runs, so empty and blank keys share one
    // refusal.
    bool only_space = true;
    for (std::size_t pos = 0; pos < key.size();) {
        if (!is_white_space(json::detail::next_char(key, pos))) only_space = false;
    }
    if (only_space) return Refusal{Problem::empty, "the agent key is empty or only white space"};
    // '*' is a wildcard where a broker maps MQTT onto AMQP routing keys.
    if (key.find_first_of("+#*") != std::string_view::npos) {
        return Refusal{Problem::wildcard,
                       "the agent key contains '+', '#' or '*', which MQTT brokers read as wildcards: the agent "
                       "would take commands addressed to other agents and could never be addressed itself"};
    }
    if (key.starts_with(link_probe::reserved_prefix)) {
        return Refusal{Problem::reserved, fmt::format("the agent key begins with '{}', which is reserved for the "
                                                      "agents' link probe topics",
                                                      link_probe::reserved_prefix)};
    }
    if (key.find('\0') != std::string_view::npos)
        return Refusal{Problem::nul, "the agent key contains a NUL character"};
    // Must come before the UTF-8 check, which takes the length as an int: the cast there relies on
    // this bound.
    if (key.size() > max_bytes) {
        return Refusal{Problem::too_long,
                       fmt::format("the agent key is {} bytes long; at most {} fit in an MQTT topic with the link "
                                   "probe's prefix",
                                   key.size(), max_bytes)};
    }
    if (mosquitto_validate_utf8(key.data(), static_cast<int>(key.size())) != MOSQ_ERR_SUCCESS) {
        return Refusal{Problem::invalid_character,
                       "the agent key contains a character MQTT does not allow in a topic "
                       "(a control character, a non-character or invalid UTF-8)"};
    }
    return std::nullopt;
}

bool has_outer_white_space(std::string_view key) {
    if (key.empty()) return false;
    std::size_t pos = 0;
    if (is_white_space(json::detail::next_char(key, pos))) return true;
    // The last character: step back over continuation bytes.
    std::size_t last = key.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(key[last]) & 0xC0) == 0x80) --last;
    // A key ending in U+3000 (bytes E3 80 80) has stepped back two bytes to E3 here, so the whole
    // character is decoded.
    return is_white_space(json::detail::next_char(key, last));
}

bool may_alias(std::string_view key) { return key.find_first_of("/.") != std::string_view::npos; }

std::string shown(std::string_view key) {
    std::string text = "'";
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < key.size() && count < shown_chars) {
        const std::size_t start = pos;
        const char32_t c = json::detail::next_char(key, pos);
        if (c == U'\n') {
            text += "\\n";
        } else if (c == U'\r') {
            text += "\\r";
        } else if (c == U'\t') {
            text += "\\t";
        } else if (c < 0x20 || c == 0x7F || c == json::detail::invalid_byte) {
            // Prints the byte from the key itself, since c may be only the invalid-byte marker;
            // 0x1B comes out as \x1b.
            text += fmt::format("\\x{:02x}", static_cast<unsigned char>(key[start]));
        } else {
            text.append(key.substr(start, pos - start));
        }
        ++count;
    }
    text += "'";
    // Bytes remain only if the limit stopped the loop, so a key of exactly 64 characters gets no
    // note.
    if (pos < key.size()) text += fmt::format(" (cut; {} bytes in all)", key.size());
    return text;
}

}  // namespace agent_key
