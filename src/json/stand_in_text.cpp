#include "json/stand_in_text.h"

#include "json/literals.h"

#include <algorithm>

namespace json::detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// What the parser reads instead of a long token. Any blank, string or number will do: the
// parser's events for it are replaced by the token's own value. The string shows in the parser's
// messages as what it is, an elided text.
constexpr std::string_view blank_stand_in = " ";
constexpr std::string_view string_stand_in = "\"\xE2\x80\xA6\"";
constexpr std::string_view number_stand_in = "0";

// "line L, column C" after `read` characters, counted as the parser counts: a line break ends a
// line, and reading past the end counts as one more character.
std::string location_after(std::string_view text, std::size_t read) {
    const std::string_view seen = text.substr(0, std::min(read, text.size()));
    const auto lines = std::count(seen.begin(), seen.end(), '\n');
    const auto last_break = seen.rfind('\n');
    const std::size_t column = read - (last_break == std::string_view::npos ? 0 : last_break + 1);
    return "line " + std::to_string(lines + 1) + ", column " + std::to_string(column);
}

// The start and the end of a long token, for a message about it.
std::string excerpt(std::string_view token) {
    constexpr std::size_t head = 32, tail = 16;
    if (token.size() <= head + tail) return std::string(token);
    return std::string(token.substr(0, head)) + "\xE2\x80\xA6" + std::string(token.substr(token.size() - tail));
}

}  // namespace

StandInText::StandInText(std::string_view text, std::size_t long_token) : text(text), long_token(long_token) {
    if (text.size() > std::min(long_integer_digits, long_token)) scan();
    if (!failure) add_text_up_to(text.size());
}

// One pass over the tokens, up to the first one the parser will refuse: it reads no further.
void StandInText::scan() {
    std::size_t strings = 0, numbers = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (is_blank(c)) {
            std::size_t end = i;
            while (end < text.size() && is_blank(text[end])) ++end;
            if (end - i > long_token) stand_in(i, end, blank_stand_in);
            i = end;
        } else if (c == '"') {
            const StringLiteral string = read_string_literal(text, i);
            if (!string.error.empty()) return fail(i, string.end, string.error);
            if (string.end - i > long_token) {
                long_strings.push_back({strings, i, string.decoded_size});
                stand_in(i, string.end, string_stand_in);
            }
            ++strings;
            i = string.end;
        } else if (c == '-' || is_digit(c)) {
            std::size_t run = i;
            while (run < text.size() && is_number_char(text[run])) ++run;
            if (run - i <= std::min(long_integer_digits, long_token)) {
                // Too short to stand in for; if it is not one number, the parser stops in it.
                ++numbers;
                i = run;
                continue;
            }
            const NumberLiteral number = read_number_literal(text, i);
            if (!number.error.empty()) return fail(i, number.end, number.error);
            const std::string_view literal = text.substr(i, number.end - i);
            // Another number character here is a second value or a bad literal: the parser stops
            // there. It must not run on into a stand-in either.
            const bool followed = number.end < text.size() && is_number_char(text[number.end]);
            if (number.integer ? literal.size() > long_integer_digits : literal.size() > long_token) {
                if (followed) return fail(i, number.end, std::string("unexpected '") + text[number.end] + "' after a number");
                const auto real = number.integer ? 0.0 : real_value(literal);
                if (!real) return fail(i, number.end - 1, "number overflow parsing");
                long_numbers.push_back({numbers, literal, number.integer, *real});
                stand_in(i, number.end, number_stand_in);
            }
            ++numbers;
            i = number.end;
            if (followed) return;
        } else {
            ++i;
        }
    }
}

void StandInText::add_text_up_to(std::size_t end) {
    if (end > taken) {
        pieces.push_back({text.substr(taken, end - taken), taken, end});
        shown_size += end - taken;
    }
    taken = std::max(taken, end);
}

void StandInText::stand_in(std::size_t begin, std::size_t end, std::string_view shown) {
    add_text_up_to(begin);
    pieces.push_back({shown, begin, end});
    shown_size += shown.size();
    taken = end;
}

// A short failing token is left to the parser, whose message then quotes it; a long one ends
// the text given to the parser, and the message is ours.
void StandInText::fail(std::size_t begin, std::size_t offending, const std::string& error) {
    if (offending - begin < long_token) return;
    const std::size_t read = std::min(offending + 1, text.size());
    const std::string_view token = text.substr(begin, read - begin);
    std::string message = "parse error at " + location_after(text, offending + 1) + ": " + error;
    message += error.starts_with("number overflow") ? " '" : "; last read: '";
    message += excerpt(token) + "' (" + std::to_string(token.size()) + " bytes)";
    failure = std::move(message);
    add_text_up_to(begin);
}

std::string StandInText::decode(const LongString& string) const {
    std::string characters;
    characters.reserve(string.decoded_size);
    read_string_literal(text, string.begin, &characters);
    return characters;
}

std::string StandInText::location(std::size_t chars_read) const {
    if (chars_read == 0) return location_after(text, 0);
    // The last character read, and where it stands in the text.
    std::size_t last = chars_read - 1;
    for (const Piece& piece : pieces) {
        if (last < piece.shown.size()) {
            const bool whole = piece.shown.size() == piece.end - piece.begin;
            // A stand-in read to its end stands for the whole token.
            const std::size_t at = whole || last + 1 < piece.shown.size() ? piece.begin + last : piece.end - 1;
            return location_after(text, at + 1);
        }
        last -= piece.shown.size();
    }
    return location_after(text, (pieces.empty() ? 0 : pieces.back().end) + last + 1);
}

}  // namespace json::detail
