#pragma once
// VISA resource expressions: `?` any character, `*` and `+` repeat what precedes them,
// `[...]` and `[^...]` sets of single characters, `|` between whole expressions, `(...)`
// groups, `\` makes the next character plain. Names match whole and without regard to case.

#include <regex>
#include <string_view>

namespace visa::builtin {

class ResourceExpression {
public:
    // Fails with VI_ERROR_INV_EXPR when `expression` is not well formed.
    explicit ResourceExpression(std::string_view expression);
    bool matches(std::string_view resource_name) const;

private:
    std::regex regex_;
};

}  // namespace visa::builtin
