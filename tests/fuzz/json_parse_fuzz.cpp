// Long tokens are read by our own code rather than the parser's. Reading every token that way
// must give the same values, and refuse the same texts, as reading none of them that way. Simple
// texts are read without the parser: they must get the parser's value.
#include "json/json.h"
#include "json/simple_text.h"
#include "json/stand_in_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The JSON text of the value, which shows every kind and digit; nothing when refused.
std::optional<std::string> outcome(std::string_view text, std::size_t long_token) {
    try {
        return json::write(json::detail::parse(text, long_token));
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto as_parsed = outcome(text, json::detail::long_token_bytes);
    const auto all_long = outcome(text, 1);
    if (as_parsed != all_long) {
        std::fprintf(stderr, "differ: %s / %s\n", as_parsed ? as_parsed->c_str() : "refused",
                     all_long ? all_long->c_str() : "refused");
        std::abort();
    }
    // A text read without the general parser gets the value that parser gives it.
    if (const auto simple = json::detail::parse_simple(text); simple && json::write(*simple) != as_parsed) {
        std::fprintf(stderr, "simple: %s / %s\n", json::write(*simple).c_str(), as_parsed ? as_parsed->c_str() : "refused");
        std::abort();
    }
    return 0;
}
