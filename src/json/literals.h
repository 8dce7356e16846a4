#pragma once
// Reading single string and number literals of a JSON text, by the rules the underlying parser
// applies, for literals too long to hand to it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json::detail {

struct StringLiteral {
    std::size_t end = 0;  // one past the closing quote; on failure, the offending byte (text.size() at the end)
    std::size_t decoded_size = 0;
    std::string error;    // empty when the literal is a valid string
};

// Reads the string literal whose opening quote is text[begin], appending its characters to `out`
// when there is one.
StringLiteral read_string_literal(std::string_view text, std::size_t begin, std::string* out = nullptr);

struct NumberLiteral {
    std::size_t end = 0;  // one past the number; on failure, the offending byte
    bool integer = true;  // no fraction and no exponent
    std::string error;    // empty when a number was read
};

// Reads the number starting at text[begin] ('-' or a digit). It ends where a character no longer
// fits, as the parser's does: "0.5.3" is the number 0.5 followed by ".3".
NumberLiteral read_number_literal(std::string_view text, std::size_t begin);

// The double of a valid real literal, rounded as strtod rounds; nothing when it overflows.
std::optional<double> real_value(std::string_view literal);

}  // namespace json::detail
