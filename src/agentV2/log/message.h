#pragma once
// The text of a record. Nearly every record fills its "{}" fields with texts and whole numbers;
// such a record's text is put together here, as fmt would write it, at a fraction of fmt's cost
// per record. Any other record goes to fmt.

#include <spdlog/common.h>

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace agent_log::detail {

template <class T>
inline constexpr bool is_character_v =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;

// Whether an argument of type T (without reference and const) is put in here: a std::string,
// a std::string_view, a string literal, or a whole number that is neither a bool nor a character.
// A char pointer is not: it may be null, which fmt refuses.
template <class T>
inline constexpr bool quick_argument_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) ||
    (std::is_integral_v<T> && !std::is_same_v<T, bool> && !is_character_v<T>);

// One argument as its text.
class QuickPiece {
public:
    QuickPiece(std::string_view text) : text_(text) {}
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    QuickPiece(T number) {
        const auto written = std::to_chars(digits_, digits_ + sizeof digits_, number);
        text_ = std::string_view(digits_, static_cast<std::size_t>(written.ptr - digits_));
    }
    QuickPiece(const QuickPiece&) = delete;  // the text may lie in its own digits
    QuickPiece& operator=(const QuickPiece&) = delete;

    std::string_view text() const { return text_; }

private:
    char digits_[24];
    std::string_view text_;
};

// Writes `format` into `out` with its "{}" fields replaced by `pieces` in turn, and "{{" and
// "}}" by single braces. False, with `out` unspecified, when the format has any other field or a
// field count other than `count`: fmt writes that one.
bool quick_message(spdlog::memory_buf_t& out, std::string_view format, const QuickPiece* pieces, std::size_t count);

}  // namespace agent_log::detail
