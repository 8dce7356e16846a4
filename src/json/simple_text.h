#pragma once
// Most texts that reach the parser are short commands of plain names, texts and whole numbers.
// Such a text is read here directly, at a fraction of the general parser's cost; anything else
// is left to the general parser, so every text gets the same value, or the same refusal, either way.

#include "json/json.h"

#include <optional>
#include <string_view>

namespace json::detail {

// Texts longer than this are always left to the general parser: within it, no text's values
// can come near the parser's memory limit.
inline constexpr std::size_t simple_text_bytes = 4096;

// The value of a text of at most simple_text_bytes made only of objects with fewer than 32
// members, arrays, texts of printable ASCII without escapes, integers of at most 18 digits,
// true, false, null and blanks, nested at most 64 deep; nothing for any other text, valid or not.
std::optional<Value> parse_simple(std::string_view text);

}  // namespace json::detail
