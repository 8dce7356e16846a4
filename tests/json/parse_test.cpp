/*
 * Checks json::parse from both sides: which texts it refuses and with what message, and what
 * values it gives for those it accepts. Refusals are rows of one table run through a single
 * parameterized test. Accepted texts are mostly checked by writing the value back with json::write
 * and comparing texts, which shows number kinds, digits and member order at once. The nesting
 * helpers and the large objects probe the depth limit and the handling of repeated names at sizes
 * where a simple approach would fail or crawl.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using json::Value;

// Depth 2 gives [[]], so the innermost array is empty and counts as a level.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a": {"a": null}}. The null inside adds no level, so depth is the number of
// objects.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\": ";
    return text + "null" + std::string(depth, '}');
}

struct RefuseCase {
    const char* name;
    std::string text;
    std::string message_part;  // empty: any message
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the whole
// text, which runs to 100000 characters and more in the deep cases.
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class Refuse : public testing::TestWithParam<RefuseCase> {};

TEST_P(Refuse, GivesParseError) {
    try {
        json::parse(GetParam().text);
        FAIL() << "accepted";
    } catch (const json::ParseError& e) {
        // An empty message_part is found in every string, so the next check passes for such rows
        // whatever the message; this one still demands that there is a message.
        EXPECT_NE(std::string(e.what()), "");
        EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
    }
}

// Texts with a NUL are built with an explicit length, as a string made from the bare literal would
// end at the NUL. The positions in their messages count from 0: {"a": 1} fills 0 to 7, so the NUL
// after it is at 8. In deep_unclosed the depth is reported, not the missing brackets. The names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Refuse,
    testing::Values(
        RefuseCase{"bom", "\xEF\xBB\xBF{}", "byte-order mark before the JSON text"},
        RefuseCase{"bom_after_blank", " \xEF\xBB\xBF{}", ""},
        RefuseCase{"empty", "", "unexpected end of input"},
        RefuseCase{"blank", "  \n", ""},
        RefuseCase{"two_values", R"({"a": 1} {"a": 2})", "end of input"},
        RefuseCase{"nul_after_the_value", std::string("{\"a\": 1}\0 not JSON {{{", 23), "NUL byte at 8"},
        RefuseCase{"nul_in_a_string", std::string("[\"a\0b\"]", 7), "NUL byte at 3"},
        RefuseCase{"trailing_garbage", "{}x", ""},
        RefuseCase{"trailing_comma", "[1, 2,]", ""},
        RefuseCase{"unterminated", R"({"a": 1)", ""},
        RefuseCase{"single_quotes", "{'a': 1}", ""},
        RefuseCase{"comment", "// note\n{}", ""},
        RefuseCase{"leading_zero", "[01]", ""},
        RefuseCase{"raw_control_in_text", "[\"a\tb\"]", ""},
        RefuseCase{"bad_byte_in_text", "[\"a\xff\"]", ""},
        RefuseCase{"truncated_sequence_in_text", "[\"\xc3(\"]", ""},
        RefuseCase{"overlong_in_text", "[\"\xc0\xaf\"]", ""},
        RefuseCase{"encoded_surrogate_in_text", "[\"\xed\xa0\x80\"]", ""},
        RefuseCase{"beyond_unicode_in_text", "[\"\xf4\x90\x80\x80\"]", ""},
        RefuseCase{"bad_byte_before", "\xff{}", ""},
        RefuseCase{"bad_byte_after", "{} \xff", ""},
        RefuseCase{"lone_high_surrogate", R"(["\ud800"])", ""},
        RefuseCase{"high_surrogate_then_letter", R"(["\ud800\u0041"])", ""},
        RefuseCase{"lone_low_surrogate", R"(["\udc00"])", ""},
        RefuseCase{"nan", "[NaN]", ""},
        RefuseCase{"infinity", "[Infinity]", ""},
        RefuseCase{"minus_infinity", "[-Infinity]", ""},
        RefuseCase{"overflowing_real", "[1e400]", "number overflow"},
        RefuseCase{"overflowing_negative_real", "[-1.5e999]", "number overflow"},
        RefuseCase{"depth_over_limit", nested_arrays(json::max_depth + 1), "nesting deeper than 256"},
        RefuseCase{"deep_arrays", nested_arrays(100000), "nesting deeper than 256"},
        RefuseCase{"deep_objects", nested_objects(100000), "nesting deeper than 256"},
        RefuseCase{"deep_unclosed", std::string(100000, '['), "nesting deeper than 256"}),
    [](const testing::TestParamInfo<RefuseCase>& info) { return info.param.name; });

TEST(Parse, AcceptsAnyTopLevelValueWithBlanksAround) {
    // Value() is the null at the end of the array.
    EXPECT_EQ(json::parse(" \t\r\n{\"a\": [true, false, null]}\n "),
              Value(Value::Object{{"a", Value::Array{true, false, Value()}}}));
    EXPECT_EQ(json::parse("\"x\"").as_string(), "x");
    EXPECT_TRUE(json::parse("null").is_null());
}

TEST(Parse, AcceptsNestingExactlyAtTheLimit) {
    // One level more is the depth_over_limit row above, so the two together fix the limit to the
    // exact level.
    EXPECT_EQ(json::write(json::parse(nested_arrays(json::max_depth))), nested_arrays(json::max_depth));
    EXPECT_NO_THROW(json::parse(nested_objects(json::max_depth)));
}

TEST(Parse, DecodesEscapesToUtf8) {
    // A surrogate pair becomes one four-byte sequence, not two of three bytes, and \/ becomes a
    // plain slash.
    EXPECT_EQ(json::parse(R"("\u00b5\ud83d\ude00\/\"\\\n")").as_string(), "\xc2\xb5\xf0\x9f\x98\x80/\"\\\n");
    EXPECT_EQ(json::parse("\"\xe4\xb8\xad\"").as_string(), "\xe4\xb8\xad");
}

// Each text is parsed and written back; numbers keep their kind and all their digits.
TEST(Parse, EchoesNumbersDigitForDigit) {
    // 401 digits, beyond the range of a double, so a detour through floating point cannot give
    // them back. The first and last digits differ from the rest, which makes a loss at either end
    // show.
    const std::string long_digits = "9" + std::string(399, '8') + "7";
    // The first two rows sit on the edges of 64-bit integers: the largest and smallest signed
    // values, the largest unsigned one, and the neighbours just outside.
    const std::string cases[] = {
        "[0, -1, 9223372036854775807, -9223372036854775808]",
        "[18446744073709551615, 18446744073709551616, -9223372036854775809]",
        "[123456789012345678901234567890, -123456789012345678901234567890]",
        "[" + long_digits + ", -" + long_digits + "]",
        // a long digit run inside a text is left alone, the numbers around it keep their places
        "[1, \"" + long_digits + "\", 2.5, " + long_digits + ", {\"" + long_digits + "\": -" + long_digits + "}, 3]",
        "[1.5, 0.1, 1e+16, 1.5e+300, -0.0, 1.0]",
    };
    for (const auto& text : cases) EXPECT_EQ(json::write(json::parse(text)), text);

    // The value survives here but not the spelling: 1E2 comes back as 100.0 because an exponent
    // makes a number real. The integer -0 loses its sign, while the real -0.0 above keeps it.
    EXPECT_EQ(json::write(json::parse("[-0, 1E2, 1e-5, 0.5e1, 100e-2]")), "[0, 100.0, 1e-05, 5.0, 1.0]");
    EXPECT_EQ(json::parse("18446744073709551616").kind(), Value::Kind::integer);
    EXPECT_EQ(json::parse(long_digits).integer_digits(), long_digits);
    // The fraction in the text decides the kind, even though the value is whole.
    EXPECT_EQ(json::parse("2.0").kind(), Value::Kind::real);
}

TEST(Parse, DuplicateNameKeepsFirstPlaceAndLastValue) {
    // The second "z" replaces the value 1 with 3 but stays ahead of "a", where the first one
    // stood.
    EXPECT_EQ(json::write(json::parse(R"({"z": 1, "a": 2, "z": 3})")), R"({"z": 3, "a": 2})");
    EXPECT_EQ(json::write(json::parse(R"({"a": [1], "b": 0, "a": {"c": [2]}, "b": null})")),
              R"({"a": {"c": [2]}, "b": null})");

    // Large enough to be indexed rather than scanned.
    std::string text = "{";
    std::string expected = "{";
    for (int i = 0; i < 100; ++i) {
        text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        // Members 5 and 70 are expected in their original places with the last value the text
        // gives them. For m5 that is the second of its two repeats, so a repeat must itself be
        // replaceable.
        expected += std::string(i ? ", " : "") + "\"m" + std::to_string(i) + "\": " +
                    (i == 5 ? "\"last\"" : i == 70 ? "[70]" : std::to_string(i));
    }
    text += R"("m5": "first again", "m70": [70], "m5": "last"})";
    expected += "}";
    EXPECT_EQ(json::write(json::parse(text)), expected);
}

// As many members as the memory limit allows: duplicate detection must not be quadratic (a
// quadratic one takes minutes here).
TEST(Parse, HugeObjectWithManyMembers) {
    constexpr int members = 60'000;
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    // The repeat names the very first member, so the count stays at 60000, the front gets the new
    // value and the back is still k59999.
    text += "\"k0\": \"again\"}";
    const Value v = json::parse(text);
    ASSERT_EQ(v.as_object().size(), std::size_t{members});
    EXPECT_EQ(v.as_object().front().second.as_string(), "again");
    EXPECT_EQ(v.as_object().back().first, "k" + std::to_string(members - 1));
}

}  // namespace
