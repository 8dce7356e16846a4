#pragma once
// Number texts shared by equality, hashing and both writers.

#include <optional>
#include <string>

namespace json::detail {

// The shortest text that reads back as the same double, always recognisable as a real:
// 1.0, 1e+16, 1000000000000000.0, 0.0001, 1e-05, -0.0.
std::string real_text(double d);

// The decimal digits of a finite double without a fraction ("-0.0" gives "0"), else nothing.
std::optional<std::string> integral_digits(double d);

}  // namespace json::detail
