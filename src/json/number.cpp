#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace json::detail {

namespace {

// Positional form for 1e-4 <= |d| < 1e16, exponent form outside, as Python's float repr does.
std::string shortest_real(double magnitude) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const std::string sci(buf, end);  // d[.ddd]e±XX
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());

    if (point <= -4 || point > 16) {
        std::string out = digits.substr(0, 1);
        if (count > 1) out += "." + digits.substr(1);
        const int shown = point - 1;
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", shown < 0 ? '-' : '+', std::abs(shown));
        return out + exp_buf;
    }
    if (point <= 0) return "0." + std::string(-point, '0') + digits;
    if (point < count) return digits.substr(0, point) + "." + digits.substr(point);
    return digits + std::string(point - count, '0') + ".0";
}

}  // namespace

std::string real_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string text = std::signbit(d) ? "-" : "";
    return text + shortest_real(std::fabs(d));
}

std::optional<std::string> integral_digits(double d) {
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d == 0) return "0";
    if (std::fabs(d) < 9.2e18) return std::to_string(static_cast<std::int64_t>(d));
    // Every double of this size is an integer that %.0f prints exactly.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return std::string(buf);
}

}  // namespace json::detail
