/*
 * Compares json::detail::parse_simple, which reads plain texts without the general parser, with
 * that parser. A result must equal the general parser's value, and an empty result leaves the text
 * to it, whether the text is valid or not. The limits on digits, nesting, members and length are
 * each tested on both sides, so a change to one of them shows up here.
 */
#include "json/json.h"
#include "json/simple_text.h"
#include "json/stand_in_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Both sides are compared as written JSON. A refusal gives nullopt, which equals no string, so a
// text that parse_simple accepts and this parser refuses fails the comparison.
std::optional<std::string> general(const std::string& text) {
    try {
        return json::write(json::detail::parse(text, json::detail::long_token_bytes));
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
}

// Each text: whether it is read without the general parser. Either way it gets the general
// parser's value; a text that parser refuses is never simple.
TEST(SimpleText, GetsTheGeneralParsersValueOrIsLeftToIt) {
    // False does not mean invalid: 1.5, escapes and non-ASCII text are good JSON that is merely
    // left to the general parser. The edges are 18 digits against 19 and 64 nested arrays against
    // 65. Repeated names are still read here, so they need the same first place and last value.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"commandType": "write", "transactionId": "t", "serialNumber": "SN1", "command": "VOLT", "params": "12.5"})", true},
        {R"({"commandType": "query", "transactionId": 7, "serialNumber": "SN1", "command": "MEAS:VOLT?", "params": "", "userId": "u", "channel": -3})", true},
        {" \t\r\n{ } ", true},
        {"[]", true},
        {"[1, -0, 0, 123456789012345678, true, false, null, [\"\"], {\"a\": {}}]", true},
        {"-0", true},
        {"\"text\"", true},
        {R"({"a": 1, "b": 2, "a": 3})", true},
        {R"({"a": [1, {"a": 2}], "a": null})", true},
        {"1234567890123456789", false},  // 19 digits
        {"1.5", false},
        {"1e3", false},
        {"-1E3", false},
        {"\"a\\nb\"", false},
        {"\"\xc2\xb5\"", false},
        {"\"\x7f\"", false},
        {std::string("\"a\0b\"", 5), false},
        {"\xEF\xBB\xBF{}", false},
        {"", false},
        {"   ", false},
        {"{", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"{\"a\": 1,}", false},
        {"{1: 2}", false},
        {"01", false},
        {"-", false},
        {"--1", false},
        {"truex", false},
        {"[tru]", false},
        {"nul", false},
        {"{} {}", false},
        {"\"open", false},
        {"[\"a\"\"b\"]", false},
        {std::string(65, '[') + std::string(65, ']'), false},
        {std::string(64, '[') + std::string(64, ']'), true},
    };
    for (const auto& [text, simple] : cases) {
        const auto read = json::detail::parse_simple(text);
        EXPECT_EQ(read.has_value(), simple) << text;
        if (read) {
            EXPECT_EQ(json::write(*read), general(text)) << text;
        }
    }
}

TEST(SimpleText, LeavesLargeObjectsAndLongTextsToTheGeneralParser) {
    std::string members = "{";
    // The closing brace is left off so that the same string can be shortened and used again below.
    for (int i = 0; i < 32; ++i) members += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": " + std::to_string(i);
    EXPECT_FALSE(json::detail::parse_simple(members + "}"));
    EXPECT_EQ(json::write(json::parse(members + "}")), general(members + "}"));
    // Cuts from the comma before "m31", leaving m0 to m30: 31 members are still simple, 32 are
    // not.
    members.erase(members.rfind(','));
    EXPECT_TRUE(json::detail::parse_simple(members + "}"));

    // The two quotes count as well, so this text is exactly simple_text_bytes long.
    const std::string fits = "\"" + std::string(json::detail::simple_text_bytes - 2, 'a') + "\"";
    EXPECT_TRUE(json::detail::parse_simple(fits));
    // One blank more is too much although blanks are otherwise accepted, so the limit applies to
    // the whole text and not to the string in it.
    EXPECT_FALSE(json::detail::parse_simple(fits + " "));
}

}  // namespace
