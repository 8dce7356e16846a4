/*
 * Checks how JSON values compare, hash, report emptiness, give up their contents and turn into
 * text for a log. Tables of small case structs feed parameterised tests, which parse the texts of
 * a case or take its ready value and compare the outcome; plain tests cover what needs building
 * step by step. Equality and hashing are tested together because a hash set relies on both. The
 * log tests go from a single value's form, through escaping, to the size limit that keeps a huge
 * value from filling a record.
 */
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using json::Value;

// Two JSON texts, not two values: the tests parse both, so a case covers the parser's choice of
// number kind as well as the comparison.
struct Pair {
    std::string a;
    std::string b;
};

class EqualValues : public testing::TestWithParam<Pair> {};
class DifferentValues : public testing::TestWithParam<Pair> {};

// Compares in both directions, since a mixed integer and real comparison could take a different
// path each way. Equal values must also hash alike, or a hash set would look in the wrong bucket
// and miss them.
TEST_P(EqualValues, AreEqualAndHashAlike) {
    const Value a = json::parse(GetParam().a);
    const Value b = json::parse(GetParam().b);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b == a);
    EXPECT_EQ(json::Hash{}(a), json::Hash{}(b));
}

// Hashes are not compared here: unequal values may collide without breaking a hash set.
TEST_P(DifferentValues, AreNotEqual) {
    const Value a = json::parse(GetParam().a);
    const Value b = json::parse(GetParam().b);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
}

// Numbers are equal by value, not by spelling or kind. The last case shows a repeated member: the
// later value wins, so {"a": 1, "a": 2} equals {"a": 2}.
INSTANTIATE_TEST_SUITE_P(
    Table, EqualValues,
    testing::Values(Pair{"1", "1.0"}, Pair{"0", "-0.0"}, Pair{"0.0", "-0.0"}, Pair{"-0", "0"},
                    Pair{"100", "1e2"}, Pair{"-3", "-3.0"}, Pair{"9007199254740992", "9007199254740992.0"},
                    Pair{"100000000000000000000", "1e20"},  // beyond 64 bits, exactly a double
                    Pair{"\"tx-1\"", "\"tx-1\""}, Pair{"null", "null"}, Pair{"true", "true"},
                    Pair{"[1, \"a\", [2]]", "[1.0, \"a\", [2.0]]"},
                    Pair{R"({"a": 1, "b": [2]})", R"({"b": [2.0], "a": 1})"},
                    Pair{R"({"a": 1, "a": 2})", R"({"a": 2})"}));

// Comparing through a double would fail here. 9007199254740993 has no double of its own and would
// round to 9007199254740992, and the two 23-digit integers, one apart, would round to the same
// double. Kinds other than numbers do not convert: 1 is neither true nor "1".
INSTANTIATE_TEST_SUITE_P(
    Table, DifferentValues,
    testing::Values(Pair{"7", "\"7\""}, Pair{"1.0", "\"1.0\""}, Pair{"1", "true"}, Pair{"0", "false"},
                    Pair{"0", "null"}, Pair{"\"\"", "null"}, Pair{"1", "1.5"},
                    Pair{"9007199254740993", "9007199254740992.0"},                  // 2^53 + 1
                    Pair{"100000000000000000000000", "1e23"},                        // 1e23 is not exact
                    Pair{"12345678901234567890123", "12345678901234567890124"},
                    Pair{"[1, 2]", "[2, 1]"}, Pair{"[1]", "[1, 1]"}, Pair{"[]", "{}"},
                    Pair{R"({"a": 1})", R"({"a": 1, "b": 1})"}, Pair{R"({"a": 1})", R"({"A": 1})"},
                    Pair{"\"a\"", "\"A\""}));

TEST(EqualValues, LargeObjectsCompareRegardlessOfOrder) {
    Value forward = Value::Object{};
    Value backward = Value::Object{};
    for (int i = 0; i < 100; ++i) forward.set("m" + std::to_string(i), i);
    // Inserts in the opposite order and as reals, so equality and hash must both ignore member
    // order and number kind.
    for (int i = 99; i >= 0; --i) backward.set("m" + std::to_string(i), double(i));
    EXPECT_TRUE(forward == backward);
    EXPECT_EQ(json::Hash{}(forward), json::Hash{}(backward));
    // Replaces one number among a hundred by the text of the same digits, which is enough to make
    // the objects differ.
    backward.set("m50", "50");
    EXPECT_FALSE(forward == backward);
}

TEST(EqualValues, FindEachOtherInAHashSet) {
    // The keys cover a small integer, a text, a real and an integer beyond 64 bits. Each lookup
    // below parses a fresh value, so it succeeds only if hash and equality agree with the stored
    // key.
    std::unordered_set<Value, json::Hash> ids{Value(1), Value("1"), Value(2.5), Value::integer("123456789012345678901234")};
    EXPECT_TRUE(ids.contains(json::parse("1.0")));
    EXPECT_TRUE(ids.contains(json::parse("\"1\"")));
    EXPECT_TRUE(ids.contains(json::parse("2.5")));
    EXPECT_TRUE(ids.contains(json::parse("123456789012345678901234")));
    EXPECT_FALSE(ids.contains(json::parse("\"2.5\"")));
    EXPECT_FALSE(ids.contains(json::parse("true")));
}

struct EmptyCase {
    std::string text;
    bool empty;
};

class IsEmpty : public testing::TestWithParam<EmptyCase> {};

TEST_P(IsEmpty, FollowsTheKindOfValue) { EXPECT_EQ(json::is_empty(json::parse(GetParam().text)), GetParam().empty); }

// Zero counts as empty in each spelling, but 1e-300 does not, so a small real must not be rounded
// away. A text or container is judged by its length: "0", " " and [null] all hold something.
INSTANTIATE_TEST_SUITE_P(
    Table, IsEmpty,
    testing::Values(EmptyCase{"null", true}, EmptyCase{"false", true}, EmptyCase{"0", true},
                    EmptyCase{"-0", true}, EmptyCase{"0.0", true}, EmptyCase{"-0.0", true},
                    EmptyCase{"\"\"", true}, EmptyCase{"[]", true}, EmptyCase{"{}", true},
                    EmptyCase{"true", false}, EmptyCase{"1", false}, EmptyCase{"-1", false},
                    EmptyCase{"1e-300", false}, EmptyCase{"\"0\"", false}, EmptyCase{"\" \"", false},
                    EmptyCase{"[null]", false}, EmptyCase{"{\"a\": null}", false},
                    EmptyCase{"100000000000000000000000", false}));

TEST(ValueAccess, WrongKindThrowsTypeError) {
    EXPECT_THROW(Value(1).as_string(), json::TypeError);
    EXPECT_THROW(Value("1").as_double(), json::TypeError);
    // The kind decides, not the number: 1.0 is whole but still a real, so it has no integer digits
    // to give.
    EXPECT_THROW(Value(1.0).integer_digits(), json::TypeError);
    EXPECT_THROW(Value(Value::Array{}).find("a"), json::TypeError);
    // Negative zero loses its sign as an integer. The texts refused below are a leading zero, a
    // fraction and a sign without digits.
    EXPECT_EQ(Value::integer("-0").integer_digits(), "0");
    EXPECT_THROW(Value::integer("01"), std::invalid_argument);
    EXPECT_THROW(Value::integer("1.0"), std::invalid_argument);
    EXPECT_THROW(Value::integer("-"), std::invalid_argument);
}

TEST(ValueAccess, SetKeepsPlaceOfAnExistingMember) {
    Value v = Value::Object{};
    v.set("host", "a");
    v.set("key", "b");
    v.set("host", "c");
    EXPECT_EQ(json::write(v), R"({"host": "c", "key": "b"})");
    // Stops the test on a null pointer, because the next line dereferences the result.
    ASSERT_NE(v.find("key"), nullptr);
    EXPECT_EQ(v.find("key")->as_string(), "b");
    EXPECT_EQ(v.find("Key"), nullptr);
}

struct ReprCase {
    Value value;
    std::string text;
};

class Repr : public testing::TestWithParam<ReprCase> {};

TEST_P(Repr, IsTheLogForm) { EXPECT_EQ(json::repr(GetParam().value), GetParam().text); }

// Single quotes are the default; double quotes are used when the text holds a single quote and no
// double one. With both, as in it's "x", single quotes stay and the inner one is escaped. The text
// with a zero byte is given its length, since a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Table, Repr,
    testing::Values(
        ReprCase{Value(Value::Object{{"agentKey", "k1"}, {"serialNumbers", Value::Array{"SN1", "SN2"}}, {"tag", "report"}}),
                 "{'agentKey': 'k1', 'serialNumbers': ['SN1', 'SN2'], 'tag': 'report'}"},
        ReprCase{Value(Value::Array{Value(), true, false, 7, 2.5, 1.0, 1e16, Value::Array{}, Value::Object{}}),
                 "[None, True, False, 7, 2.5, 1.0, 1e+16, [], {}]"},
        ReprCase{"it's", R"("it's")"}, ReprCase{"say \"hi\"", R"('say "hi"')"},
        ReprCase{"it's \"x\"", R"('it\'s "x"')"}, ReprCase{"a\\b", R"('a\\b')"},
        ReprCase{"\n\r\t", R"('\n\r\t')"}, ReprCase{std::string("\x00\x1b\x7f", 3), R"('\x00\x1b\x7f')"},
        ReprCase{"\xc2\x85", R"('\x85')"},                                 // a C1 control
        ReprCase{"\xc2\xb5 \xe4\xb8\xad \xf0\x9f\x98\x80", "'\xc2\xb5 \xe4\xb8\xad \xf0\x9f\x98\x80'"},
        ReprCase{"a\xff", R"('a\xff')"}, ReprCase{"a/b", "'a/b'"},
        ReprCase{"\xe2\x80\xa8\xe2\x80\xa9", R"('\u2028\u2029')"}));  // line separators

// A text comes back without quotes or escapes, while a text inside an array takes the quoted form.
TEST(LogText, IsTextAsItIsAndTheLogFormOtherwise) {
    EXPECT_EQ(json::log_text("it's \"x\""), "it's \"x\"");
    EXPECT_EQ(json::log_text(12), "12");
    EXPECT_EQ(json::log_text(Value()), "None");
    EXPECT_EQ(json::log_text(Value::Array{"a"}), "['a']");
}

// Outside text in a record: one line whatever it holds, and a bounded copy of it.
TEST(LogSafe, EscapesWhatBreaksALineAndKeepsTheRest) {
    // Backslashes and quotes pass unchanged, unlike in the quoted log form. Valid UTF-8 stays
    // readable, but a stray 0xff or a lead byte without its successor is written as a hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain 'text' \"as\" \\ it is", "plain 'text' \"as\" \\ it is"},
        {"a\nb\r\tc", R"(a\nb\r\tc)"},
        {std::string("\0\x1b[2J\x7f", 6), R"(\x00\x1b[2J\x7f)"},
        {"\xe2\x80\xa8|\xe2\x80\xa9|\xc2\x85", R"(\u2028|\u2029|\x85)"},
        {"\xc2\xb5 \xe4\xb8\xad \xf0\x9f\x98\x80", "\xc2\xb5 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"bad \xff\xc3", R"(bad \xff\xc3)"},
    };
    for (const auto& [text, logged] : cases) EXPECT_EQ(json::log_safe(text), logged);
}

// Every byte, in the first block, at a block's end and in the tail after the blocks.
TEST(LogSafe, NeedsEscapeExactlyForControlDelAndNonAsciiBytes) {
    for (int byte = 0; byte < 256; ++byte) {
        const bool outside = byte < 0x20 || byte >= 0x7F;
        // In 32-byte steps these are the first and last bytes of two blocks, and the last byte of
        // the 7-byte tail of a 71-byte text.
        for (const std::size_t at : {0, 31, 32, 63, 70}) {
            std::string text(71, 'a');
            text[at] = static_cast<char>(byte);
            EXPECT_EQ(json::needs_log_escape(text), outside) << "byte " << byte << " at " << at;
            // Cuts the text right after the byte, giving lengths 1, 32, 33, 64 and 71 with the
            // byte at the very end.
            EXPECT_EQ(json::needs_log_escape(std::string_view(text).substr(0, at + 1)), outside);
        }
    }
    EXPECT_FALSE(json::needs_log_escape(""));
    // Space (0x20) and tilde (0x7E) are the two ends of the range that needs no escape.
    EXPECT_FALSE(json::needs_log_escape(" ~"));
}

TEST(LogSafe, CutsLongTextAndMarksItsFullLength) {
    const std::string marker = "\xE2\x80\xA6 (1000000 bytes)";
    EXPECT_EQ(json::log_safe(std::string(1'000'000, 'a')), std::string(json::max_logged_bytes, 'a') + marker);
    // Escapes count with their length and are never split.
    const std::string cut = json::log_safe(std::string(1'000'000, '\n'));
    // Each newline takes two bytes once escaped, so half as many fit. The marker still gives the
    // length of the original text, 1000000, not of the escaped one.
    EXPECT_EQ(cut, [] { std::string s; for (std::size_t i = 0; i < json::max_logged_bytes / 2; ++i) s += "\\n"; return s; }() + marker);
    // A character is never split either.
    const std::string wide = json::log_safe(std::string(json::max_logged_bytes - 1, 'a') + "\xc2\xb5");
    // The text is one byte over the limit of 65536: 65535 letters and a two-byte character. Half
    // of that character would fit, so it is dropped whole and 65535 letters remain.
    EXPECT_EQ(wide, std::string(json::max_logged_bytes - 1, 'a') + "\xE2\x80\xA6 (65537 bytes)");
    EXPECT_EQ(json::log_safe(std::string(json::max_logged_bytes, 'a')), std::string(json::max_logged_bytes, 'a'));
}

TEST(LogSafe, TheLogFormOfALargeValueIsBounded) {
    const std::string huge(10'000'000, 'x');
    // A long text leaves room for the members after it.
    const std::string one = json::repr(Value::Object{{"userId", huge}, {"channel", 7}});
    EXPECT_LE(one.size(), json::max_logged_bytes);
    EXPECT_THAT(one, testing::EndsWith("x'\xE2\x80\xA6 (10000000 bytes), 'channel': 7}"));
    EXPECT_THAT(json::log_text(Value::Array{huge}), testing::EndsWith("x'\xE2\x80\xA6 (10000000 bytes)]"));
    // Many short members: the whole form is cut, marked with about the length it would have had.
    const std::string many = json::repr(Value::Array(100'000, Value("abc")));
    EXPECT_EQ(many.substr(0, 14), "['abc', 'abc',");
    // Each member takes 7 bytes with its separator, so the full form is 100000 * 5 + 99999 * 2 + 2
    // = 700000 bytes. Matching only the leading digits leaves room for an estimate.
    EXPECT_NE(many.find("', \xE2\x80\xA6 (7000"), std::string::npos) << many.substr(many.size() - 30);
    // The marker comes on top of the limit; the 30 bytes leave room for it.
    EXPECT_LE(many.size(), json::max_logged_bytes + 30);
}

}  // namespace
