#pragma once
// JSON values as the protocol and the settings file need them: member order kept, integers of
// any length with all their digits, the kind of every value kept.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// Nesting deeper than this is refused by the parser, so hostile input cannot exhaust the stack.
inline constexpr std::size_t max_depth = 256;

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Asking a value for a kind it does not have.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Value {
public:
    enum class Kind { null, boolean, integer, real, string, array, object };

    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;  // in order; names are unique

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Value(T n) : data_(Integer{std::to_string(n)}) {}
    Value(double d) : data_(d) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    // An integer from its decimal digits, with an optional leading '-'.
    static Value integer(std::string digits);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_number() const noexcept { return kind() == Kind::integer || kind() == Kind::real; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Each throws TypeError when the value has another kind.
    bool as_bool() const;
    const std::string& integer_digits() const;
    double as_double() const;  // integer or real
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Member lookup in an object; nullptr when absent. Throws TypeError on a non-object.
    const Value* find(std::string_view name) const;
    // Sets a member: a new name is appended, an existing one keeps its place.
    void set(std::string name, Value value);

    // JSON equality: 1 == 1.0, "7" != 7, arrays and objects element by element.
    friend bool operator==(const Value& a, const Value& b);

private:
    struct Integer {
        std::string digits;
    };
    std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object> data_{nullptr};
};

// A hash consistent with ==: equal numbers hash alike whatever their kind.
struct Hash {
    std::size_t operator()(const Value& v) const;
};

// Null, false, a number equal to zero, "", [] and {} are empty; everything else is present.
bool is_empty(const Value& v);

// Strict RFC 8259: any top-level value, white space around it allowed; refuses a byte-order
// mark, anything after the value, invalid UTF-8, NaN/Infinity and nesting beyond max_depth.
// A member name given twice keeps its first place and its last value.
Value parse(std::string_view text);

// The one-line JSON text: ", " and ": ", ASCII only, lowercase \u escapes, surrogate pairs,
// DEL escaped, the slash not escaped, no line break at the end.
std::string write(const Value& v);

// Outside text in a log record is cut after this many bytes of its log form and marked with its
// full length: "… (16777216 bytes)".
inline constexpr std::size_t max_logged_bytes = 64 * 1024;

// The log form: {'name': 'text', 'list': [1, 2.5, None, True]}. Texts in quotes, with control
// characters, DEL, C1, U+2028/U+2029 and bytes that are not UTF-8 escaped (\n, \r, \t, \xNN,
// \u2028). At most max_logged_bytes; a long text inside takes at most half the room left.
std::string repr(const Value& v);

// A value in a log placeholder: a text as log_safe gives it, everything else in its log form.
std::string log_text(const Value& v);

// Outside text for a log record: escaped as in the log form but without quotes, so a text with
// nothing to escape stays as it is, and cut at `limit` bytes. One record stays one line.
std::string log_safe(std::string_view text, std::size_t limit = max_logged_bytes);

// Whether log_safe could change a text: it holds a control character, DEL or a non-ASCII byte.
bool needs_log_escape(std::string_view text);

}  // namespace json
