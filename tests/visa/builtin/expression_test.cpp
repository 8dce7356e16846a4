/*
 * Runs a table of expressions against resource names, then checks that malformed expressions are
 * refused. Every row builds its own ResourceExpression and compares the result of matches with the
 * expected one, so rows do not depend on each other and a new rule needs only a new row.
 */
#include "visa/builtin/expression.h"
#include "visa/visa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using visa::builtin::ResourceExpression;

struct Case {
    const char* expression;
    const char* name;
    bool matches;
};

// Longer patterns read left to right: in ASRL[0-9]*::?*INSTR on ASRL12::INSTR the set takes 12, ?*
// takes nothing and INSTR the rest. An unescaped | outside brackets splits the whole expression
// unless parentheses limit it.
const Case cases[] = {
    // The agent's own expression: a bracket is a set of single characters.
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "USB0::0x0957::0x1796::MY1::INSTR", true},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "TCPIP0::10.0.0.5::inst0::INSTR", true},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "GPIB0::5::INSTR", true},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "ASRL/dev/ttyUSB0::INSTR", true},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "asrl/dev/ttyUSB0::instr", true},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "Bus::INSTR", true},  // B is in the set
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "|x::INSTR", true},   // so is |
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "VXI0::1::INSTR", false},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "TCPIP0::10.0.0.5::5025::SOCKET", false},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "TCPIP0::10.0.0.5::inst0::INSTR::x", false},
    {"[USB|TCPIP|GPIB|ASRL]?*::INSTR", "U::INSTR", true},  // * repeats ?, zero times too
    {"?*", "anything", true},
    {"?*", "", true},
    {"?", "", false},
    {"?*INSTR", "ASRL1::INSTR", true},
    {"ASRL[0-9]*::?*INSTR", "ASRL12::INSTR", true},
    {"ASRL[0-9]*::?*INSTR", "ASRLx::INSTR", false},
    {"ASRL[0-9]+::INSTR", "ASRL::INSTR", false},
    {"ASRL[0-9]+::INSTR", "ASRL3::INSTR", true},
    {"[^G]?*::INSTR", "GPIB0::1::INSTR", false},
    {"[^G]?*::INSTR", "USB0::1::INSTR", true},
    {"GPIB?*INSTR|USB?*", "USB0::1::2::3::RAW", true},
    {"GPIB?*INSTR|USB?*", "GPIB0::1::INSTR", true},
    {"GPIB?*INSTR|USB?*", "GPIB0::1::RAW", false},
    {"(GPIB|VXI)?*INSTR", "VXI0::1::INSTR", true},
    {"(GPIB|VXI)?*INSTR", "USB0::1::INSTR", false},
    {"TCPIP0::1.2.3.4::inst0::INSTR", "TCPIP0::1x2x3x4::inst0::INSTR", false},  // . is plain
    {"a\\*b", "a*b", true},
    {"a\\*b", "aab", false},
    {"[a\\-z]", "-", true},
    {"[a\\-z]", "m", false},
    {"[a-c]x", "Bx", true},
    {"{1}", "{1}", true},
    {"ASRL/dev/tty-usb.0::INSTR", "ASRL/dev/tty-usb.0::INSTR", true},
};

// A match must use up the name: a name ending in ::INSTR::x fails although INSTR occurs in it, and
// ? fails on an empty name.
TEST(ResourceExpression, MatchesWholeNamesWithoutRegardToCase) {
    for (const Case& c : cases)
        EXPECT_EQ(ResourceExpression(c.expression).matches(c.name), c.matches)
            << c.expression << " on " << c.name;
}

TEST(ResourceExpression, RefusesMalformedExpressions) {
    // In order: nothing at all, an open set, a * with nothing to repeat, unbalanced parentheses
    // both ways, a backslash with nothing to escape, and an empty set.
    for (const char* expression : {"", "[abc", "*abc", "(abc", "abc)", "a\\", "[]"})
        EXPECT_THAT([&] { ResourceExpression{expression}; },
                    testing::Throws<visa::Error>(testing::Property(&visa::Error::code, visa::status::VI_ERROR_INV_EXPR)))
            << expression;
}

}  // namespace
