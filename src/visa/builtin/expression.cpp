/*
 * Turns a VISA resource expression into an ECMAScript regex once, at construction, and matches
 * names against that. "USB?*INSTR" becomes "USB.*INSTR". Malformed input ends in one kind of
 * Error, whether the translation or the regex library finds it.
 */
#include "visa/builtin/expression.h"

#include "visa/visa.h"

#include <string>

namespace visa::builtin {
namespace {

bool special_in_regex(char c) {
    return std::string_view("^$\\.*+?()[]{}|-").find(c) != std::string_view::npos;
}

// Escapes what the regex would read as an operator, so "1.2" becomes "1\.2" and matches only a
// real dot.
void append_plain(std::string& out, char c) {
    if (special_in_regex(c)) out += '\\';
    out += c;
}

[[noreturn]] void invalid(std::string_view expression, const char* why) {
    throw Error(status::VI_ERROR_INV_EXPR,
                "invalid resource expression \"" + std::string(expression) + "\": " + why);
}

// Translates the character set that starts at expression[i] (just after '['); returns the
// index after its ']'.
std::size_t translate_set(std::string_view expression, std::size_t i, std::string& out) {
    out += '[';
    if (i < expression.size() && expression[i] == '^') {
        out += '^';
        ++i;
    }
    // Until the set has a member, ']' is a plain character: "[]a]" holds ']' and 'a'.
    bool empty = true;
    for (; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c == ']' && !empty) {
            out += ']';
            return i + 1;
        }
        if (c == '\\') {
            // A backslash as the very last character leaves the set open, so it ends in the error
            // below.
            if (++i == expression.size()) break;
            append_plain(out, expression[i]);
        } else if (c == '-' && !empty && i + 1 < expression.size() && expression[i + 1] != ']') {
            // Between two members '-' makes a range, as in "[0-9]"; first or last in the set it is
            // escaped and stands for itself.
            out += '-';
        } else {
            append_plain(out, c);
        }
        empty = false;
    }
    invalid(expression, "unterminated [");
}

std::string to_regex(std::string_view expression) {
    std::string out;
    for (std::size_t i = 0; i < expression.size();) {
        const char c = expression[i++];
        switch (c) {
        case '?': out += '.'; break;
        case '*':
        case '+':
        case '|':
        case '(':
        case ')': out += c; break;
        case '[': i = translate_set(expression, i, out); break;
        case '\\':
            if (i == expression.size()) invalid(expression, "ends in \\");
            append_plain(out, expression[i++]);
            break;
        default: append_plain(out, c);
        }
    }
    return out;
}

}  // namespace

ResourceExpression::ResourceExpression(std::string_view expression) {
    if (expression.empty()) invalid(expression, "empty");
    try {
        // Unbalanced groups are not checked in the translation; the regex constructor rejects
        // them.
        regex_ = std::regex(to_regex(expression), std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error& error) {
        invalid(expression, error.what());
    }
}

bool ResourceExpression::matches(std::string_view resource_name) const {
    // regex_match must cover the whole name, so "GPIB" alone does not match "GPIB0::1::INSTR".
    return std::regex_match(resource_name.begin(), resource_name.end(), regex_);
}

}  // namespace visa::builtin
