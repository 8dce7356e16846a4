/*
 * Checks the JSON text written for values against exact expected strings, and that reals survive
 * being written and parsed again. One parameterised test serves three tables: escapes, plain
 * values with containers, and reals. The output is plain ASCII on one line, and reals keep a point
 * or an exponent so that they parse as reals again; NaN and infinity, which JSON cannot express,
 * become null.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using json::Value;

struct WriteCase {
    Value value;
    std::string text;
};

class WriteText : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteText, IsTheOneLineForm) { EXPECT_EQ(json::write(GetParam().value), GetParam().text); }

// Names the type of a braced member list, so that nested lists in the tables are read as objects
// rather than left to Value's constructors.
Value object(Value::Object members) { return Value(std::move(members)); }

INSTANTIATE_TEST_SUITE_P(
    Escapes, WriteText,
    testing::Values(WriteCase{"plain text ~", R"("plain text ~")"},
                    WriteCase{"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
                    WriteCase{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                    WriteCase{"\x7f", R"("\u007f")"},
                    WriteCase{"a/b", R"("a/b")"},
                    WriteCase{"\xc2\xb5", R"("\u00b5")"},                  // micro sign
                    WriteCase{"\xe4\xb8\xad\xef\xbf\xbf", R"("\u4e2d\uffff")"},
                    WriteCase{"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},    // U+1F600
                    WriteCase{"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},    // U+10FFFF
                    WriteCase{"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"}));  // not UTF-8

// Members keep their insertion order, z before a, and names are escaped like any text. The largest
// unsigned 64-bit number must come out neither negative nor as a real.
INSTANTIATE_TEST_SUITE_P(
    Values, WriteText,
    testing::Values(WriteCase{Value(), "null"}, WriteCase{true, "true"}, WriteCase{false, "false"},
                    WriteCase{0, "0"}, WriteCase{-17, "-17"},
                    WriteCase{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
                    WriteCase{Value::Array{}, "[]"}, WriteCase{Value::Object{}, "{}"},
                    WriteCase{object({{"a", 1}, {"b", Value::Array{1, 2}}}), R"({"a": 1, "b": [1, 2]})"},
                    WriteCase{object({{"z", Value::Array{Value(), object({{"k\xc3\xa9", Value::Object{}}})}},
                                      {"a", Value::Array{Value::Array{}, "x"}}}),
                              R"({"z": [null, {"k\u00e9": {}}], "a": [[], "x"]})"}));

// Reals: the shortest text that reads back the same, always recognisable as a real.
INSTANTIATE_TEST_SUITE_P(
    Reals, WriteText,
    testing::Values(WriteCase{1.0, "1.0"}, WriteCase{-0.0, "-0.0"}, WriteCase{0.0, "0.0"},
                    WriteCase{1.5, "1.5"}, WriteCase{0.1, "0.1"}, WriteCase{-2.75, "-2.75"},
                    WriteCase{1e15, "1000000000000000.0"}, WriteCase{1e16, "1e+16"},
                    WriteCase{12345678901234567.0, "1.2345678901234568e+16"},
                    WriteCase{123456.789, "123456.789"},
                    WriteCase{0.0001, "0.0001"}, WriteCase{1e-05, "1e-05"}, WriteCase{2.5e-7, "2.5e-07"},
                    WriteCase{1e22, "1e+22"}, WriteCase{1.5e300, "1.5e+300"},
                    WriteCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    WriteCase{5e-324, "5e-324"},
                    WriteCase{std::nan(""), "null"},
                    WriteCase{std::numeric_limits<double>::infinity(), "null"}));

TEST(WriteText, RealsReadBackAsTheSameDouble) {
    // Awkward doubles: repeating fractions, very small ones and the smallest subnormal. The
    // literal 9007199254740993.0 already rounds to ...992 when compiled, so that is the value to
    // get back.
    for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 6.02214076e23, 9007199254740993.0, 4.9406564584124654e-324}) {
        const Value back = json::parse(json::write(d));
        // A whole real written without a point would come back as an integer, so the kind is
        // checked as well as the number.
        ASSERT_EQ(back.kind(), Value::Kind::real) << json::write(d);
        EXPECT_EQ(back.as_double(), d) << json::write(d);
    }
}

}  // namespace
