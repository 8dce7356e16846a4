#pragma once
// Runs of printable ASCII, found eight bytes at a time: every log record and every payload is
// scanned for what would need an escape or is not UTF-8, and almost all of their bytes are plain.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace json::detail {

// The length of the run at the start of `text` of bytes 0x20 to 0x7E, leaving out `quote` and
// the backslash when `quote` is not 0.
inline std::size_t plain_run(std::string_view text, char quote = 0) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // Whether a byte of the word is 0: exact for the word as a whole.
    const auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    const auto plain_byte = [quote](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && !(quote && (c == quote || c == '\\'));
    };
    const std::uint64_t quotes = ones * static_cast<unsigned char>(quote);
    const std::uint64_t backslashes = ones * static_cast<unsigned char>('\\');
    std::size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + pos, 8);
        const bool below_space = ((x - ones * 0x20) & ~x & highs) != 0;
        const bool del_or_above = (((x + ones) | x) & highs) != 0;
        const bool quoting = quote && (has_zero(x ^ quotes) || has_zero(x ^ backslashes));
        if (below_space || del_or_above || quoting) break;
    }
    while (pos < text.size() && plain_byte(text[pos])) ++pos;
    return pos;
}

// The length of the run at the start of `text` of bytes below 0x80.
inline std::size_t ascii_run(std::string_view text) {
    std::size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + pos, 8);
        if ((x & 0x8080808080808080u) != 0) break;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
}

}  // namespace json::detail
