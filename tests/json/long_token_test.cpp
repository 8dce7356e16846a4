// Tokens long enough to be read by our own code rather than the parser's: they must mean exactly
// what the same tokens mean when short, and errors must still point at the right place.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using json::Value;

const std::string pad(5000, 'p');

std::optional<Value> try_parse(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
}

std::string parse_error(const std::string& text) {
    try {
        json::parse(text);
    } catch (const json::ParseError& e) {
        return e.what();
    }
    ADD_FAILURE() << "accepted";
    return "";
}

struct StringCase {
    const char* name;
    std::string content;  // between the quotes
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class LongString : public testing::TestWithParam<StringCase> {};

// The same content, short and behind a long run of plain characters, as a value and as a name:
// both are accepted or both refused, with the same characters.
TEST_P(LongString, MeansWhatTheShortOneMeans) {
    const std::string& content = GetParam().content;
    const std::optional<Value> short_value = try_parse("[\"" + content + "\"]");
    const std::optional<Value> long_value = try_parse("[\"" + pad + content + "\"]");
    const std::optional<Value> long_name = try_parse("{\"" + pad + content + "\": 1}");
    const std::optional<Value> content_first = try_parse("[\"" + content + pad + "\"]");
    ASSERT_EQ(long_value.has_value(), short_value.has_value());
    ASSERT_EQ(long_name.has_value(), short_value.has_value());
    ASSERT_EQ(content_first.has_value(), short_value.has_value());
    if (!short_value) {
        EXPECT_LT(parse_error("[\"" + pad + content + "\"]").size(), 300u);
        return;
    }
    const std::string& characters = short_value->as_array().at(0).as_string();
    EXPECT_EQ(long_value->as_array().at(0).as_string(), pad + characters);
    EXPECT_EQ(long_name->as_object().at(0).first, pad + characters);
    EXPECT_EQ(content_first->as_array().at(0).as_string(), characters + pad);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongString,
    testing::Values(StringCase{"plain", "text"}, StringCase{"escapes", R"(\"\\\/\b\f\n\r\t)"},
                    StringCase{"unicode_escapes", R"(\u00b5\u4E2D\ud83d\ude00\u0000)"},
                    StringCase{"utf8", "\xc2\xb5\xe4\xb8\xad\xf0\x9f\x98\x80"}, StringCase{"del", "\x7f"},
                    StringCase{"raw_tab", "a\tb"}, StringCase{"raw_line_break", "a\nb"},
                    StringCase{"unknown_escape", R"(\q)"}, StringCase{"short_unicode_escape", R"(\u12)"},
                    StringCase{"bad_hex_digit", R"(\u12g4)"}, StringCase{"lone_high_surrogate", R"(\ud800)"},
                    StringCase{"high_surrogate_then_letter", R"(\ud800\u0041)"},
                    StringCase{"high_surrogate_then_text", R"(\ud800x)"},
                    StringCase{"lone_low_surrogate", R"(\udc00)"}, StringCase{"bad_byte", "\xff"},
                    StringCase{"overlong", "\xc0\xaf"}, StringCase{"encoded_surrogate", "\xed\xa0\x80"},
                    StringCase{"truncated_sequence", "\xc3("}, StringCase{"beyond_unicode", "\xf4\x90\x80\x80"}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

TEST(LongTokens, KeepTheirValues) {
    const std::string blanks(10000, ' ');
    EXPECT_EQ(json::write(json::parse(blanks + "[1,\n" + std::string(10000, '\n') + "2]" + blanks)), "[1, 2]");

    const std::string third = "0." + std::string(5000, '3');
    EXPECT_EQ(json::parse("[" + third + "]").as_array().at(0).as_double(), std::strtod(third.c_str(), nullptr));
    const std::string tiny = "0." + std::string(5000, '0') + "1";
    const Value underflows = json::parse("[" + tiny + ", -" + tiny + "]");
    EXPECT_EQ(underflows.as_array().at(0).as_double(), 0.0);
    EXPECT_TRUE(std::signbit(underflows.as_array().at(1).as_double()));

    const std::string digits = "1" + std::string(6000, '2');
    EXPECT_EQ(json::parse("[-" + digits + "]").as_array().at(0).integer_digits(), "-" + digits);
}

// The parser's position counts the short stand-ins; the message must give the text's own.
TEST(LongTokens, ErrorsAfterThemGiveThePlaceInTheText) {
    const std::string long_string = "\"" + pad + "\"";
    struct Case {
        std::string text;
        std::string location;
    };
    const Case cases[] = {
        {R"(["a", x])", "line 1, column 7"},
        {"[" + long_string + ", x]", "line 1, column " + std::to_string(long_string.size() + 4)},
        {"[0." + std::string(5000, '1') + " x]", "line 1, column 5005"},
        {"[" + std::string(5000, '\n') + "x]", "line 5001, column 1"},
        // reported once the whole misplaced string is read
        {"{\"a\" " + long_string + "}", "line 1, column " + std::to_string(long_string.size() + 5)},
    };
    for (const Case& c : cases) {
        const std::string message = parse_error(c.text);
        EXPECT_NE(message.find("parse error at " + c.location + ":"), std::string::npos) << message;
    }
}

// Quoting a long failing token whole would cost its size again in every copy of the message.
TEST(LongTokens, FailingOnesAreQuotedShort) {
    struct Case {
        std::string text;
        std::string message_part;
    };
    const std::string zeros(5000, '0');
    const Case cases[] = {
        {"[\"" + std::string(100000, 'g'), "parse error at line 1, column 100003: invalid string: missing closing quote"},
        {"[\"" + pad + "\x01\"]", "invalid string: control character U+0001 must be escaped"},
        {"[1" + zeros + ".]", "invalid number; expected digit after '.'"},
        {"[1" + zeros + ".0]", "number overflow parsing '1000"},
        // the parser's own error comes first when it lies before the long token
        {"[x, \"" + std::string(100000, 'g'), "parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
        // a value, then a long token that is not one
        {"{} \"" + pad, "invalid string: missing closing quote"},
    };
    for (const Case& c : cases) {
        const std::string message = parse_error(c.text);
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        EXPECT_LT(message.size(), 300u) << message;
    }
}

// [0,0,0,…] would take thirty times its text.
TEST(LongTokens, ValuesBeyondTheMemoryLimitAreRefused) {
    std::string zeros = "[0";
    for (int i = 0; i < 1'000'000; ++i) zeros += ",0";
    zeros += "]";
    EXPECT_NE(parse_error(zeros).find("bytes of memory"), std::string::npos);
}

}  // namespace
