/*
 * Scans string and number literals inside a larger JSON text, and converts number literals to
 * doubles. Both scanners start at a given position and return a struct with the end of the literal
 * or, for a malformed one, the place and reason of the fault. The string scanner copies plain runs
 * whole and decodes escapes one by one. The number scanner only checks the grammar and notes
 * whether the literal is an integer; real_value does the conversion and expects a literal that has
 * passed that check.
 */
#include "json/literals.h"

#include "json/utf8.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace json::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII that stands for itself inside a string literal.
bool is_plain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are not plain, so that they go through the UTF-8 check; DEL is.
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape whose 'u' is at text[at - 1]; -1 when they are not there.
long unit_at(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The lead byte tells the length and each further byte carries six bits: U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Must agree with append_utf8, because decoded_size is counted from it even when no output is
// wanted.
std::size_t utf8_size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Zero means that there is no such escape, which is unambiguous because none of the decoded
// characters is zero. The 'u' also gives zero and is handled by the caller.
char simple_escape(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
    }
    return 0;
}

// The decimal exponent of a number's leading digit, saturated; the literal is valid.
long long magnitude(std::string_view literal) {
    std::size_t pos = literal.front() == '-' ? 1 : 0;
    long long integer_digits = 0;
    while (pos < literal.size() && is_digit(literal[pos])) {
        if (integer_digits > 0 || literal[pos] != '0') ++integer_digits;
        ++pos;
    }
    // 123.4 has three integer digits and gives 2. 0.005 has none that count, so the two zeros
    // after the point give -3 below.
    long long scale = integer_digits - 1;
    if (integer_digits == 0 && pos < literal.size() && literal[pos] == '.') {
        std::size_t zeros = 0;
        while (pos + 1 + zeros < literal.size() && literal[pos + 1 + zeros] == '0') ++zeros;
        scale = -static_cast<long long>(zeros) - 1;
    }
    const auto e = literal.find_first_of("eE");
    if (e == std::string_view::npos) return scale;
    std::size_t at = e + 1;
    const bool negative = literal[at] == '-';
    if (literal[at] == '-' || literal[at] == '+') ++at;
    // Reading stops once the exponent reaches the cap. One step from below it gives at most about
    // half the type's maximum, so adding or subtracting the scale cannot overflow.
    constexpr long long cap = std::numeric_limits<long long>::max() / 20;
    long long exponent = 0;
    for (; at < literal.size() && exponent < cap; ++at) exponent = exponent * 10 + (literal[at] - '0');
    return negative ? scale - exponent : scale + exponent;
}

}  // namespace

// text[begin] is the opening quote. With a null `out` the literal is still checked and its decoded
// size counted; on an error, `out` keeps what was decoded before the fault.
StringLiteral read_string_literal(std::string_view text, std::size_t begin, std::string* out) {
    StringLiteral literal;
    auto fail = [&](std::size_t at, std::string why) {
        literal.end = at;
        literal.error = "invalid string: " + std::move(why);
        return literal;
    };
    auto put = [&](std::string_view piece) {
        literal.decoded_size += piece.size();
        if (out) out->append(piece);
    };
    auto put_char = [&](char32_t cp) {
        literal.decoded_size += utf8_size(cp);
        if (out) append_utf8(*out, cp);
    };
    std::size_t pos = begin + 1;
    for (;;) {
        std::size_t run = pos;
        while (run < text.size() && is_plain(text[run])) ++run;
        put(text.substr(pos, run - pos));
        pos = run;
        if (pos == text.size()) return fail(pos, "missing closing quote");
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            literal.end = pos + 1;
            return literal;
        }
        if (c < 0x20) {
            char why[64];
            std::snprintf(why, sizeof why, "control character U+%04X must be escaped", c);
            return fail(pos, why);
        }
        if (c != '\\') {
            std::size_t next = pos;
            if (next_char(text, next) == invalid_byte) return fail(pos, "ill-formed UTF-8 byte");
            // A valid character outside ASCII is copied byte for byte, from its first byte up to
            // where next_char stopped.
            put(text.substr(pos, next - pos));
            pos = next;
            continue;
        }
        // Also guards the reads of text[pos + 1] below.
        if (pos + 1 == text.size()) return fail(pos + 1, "forbidden character after backslash");
        if (const char decoded = simple_escape(text[pos + 1])) {
            put(std::string_view(&decoded, 1));
            pos += 2;
            continue;
        }
        if (text[pos + 1] != 'u') return fail(pos + 1, "forbidden character after backslash");
        const long unit = unit_at(text, pos + 2);
        if (unit < 0) return fail(pos + 2, "'\\u' must be followed by 4 hex digits");
        pos += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(pos - 1, "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        if (unit < 0xD800 || unit > 0xDBFF) {
            put_char(static_cast<char32_t>(unit));
            continue;
        }
        // A missing or malformed second escape gives -1, which the range test below refuses like
        // any wrong unit.
        const long low = pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == 'u' ? unit_at(text, pos + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return fail(pos, "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
        // U+1F600.
        put_char(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
        pos += 6;
    }
}

NumberLiteral read_number_literal(std::string_view text, std::size_t begin) {
    NumberLiteral number;
    std::size_t pos = begin;
    auto at = [&](char c) { return pos < text.size() && text[pos] == c; };
    auto digits = [&] {
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        return pos > start;
    };
    auto fail = [&](const char* why) {
        number.end = pos;
        number.error = std::string("invalid number; ") + why;
        return number;
    };
    if (at('-')) ++pos;
    // A leading zero ends the integer part: of "01" only the 0 is taken, and the caller finds the
    // 1 at `end`.
    if (at('0'))
        ++pos;
    else if (!digits())
        return fail("expected digit after '-'");
    if (at('.')) {
        ++pos;
        number.integer = false;
        if (!digits()) return fail("expected digit after '.'");
    }
    if (at('e') || at('E')) {
        ++pos;
        // An exponent makes the literal a real even when its value is whole, as in 1e3.
        number.integer = false;
        if (at('+') || at('-')) {
            ++pos;
            if (!digits()) return fail("expected digit after exponent sign");
        } else if (!digits()) {
            return fail("expected '+', '-', or digit after exponent");
        }
    }
    number.end = pos;
    return number;
}

std::optional<double> real_value(std::string_view literal) {
    double value = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (error == std::errc()) return value;
    // from_chars reports too large and too small with the same error, so the magnitude decides:
    // 1e400 gives 400 and no value, 1e-400 gives -400 and a zero that keeps its sign.
    if (magnitude(literal) > 0) return std::nullopt;
    // Too small for a double: strtod gives zero.
    return literal.front() == '-' ? -0.0 : 0.0;
}

}  // namespace json::detail
