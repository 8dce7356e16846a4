/*
 * Implements a JSON value that keeps whole numbers as decimal digit text, so their size and
 * precision are not bound by a machine type. The typed accessors look into one variant and throw
 * TypeError on a kind they don't accept. Equality, hashing and the emptiness test switch on the
 * kind and then read through those accessors. Equality and hashing must change together: an
 * integer and a real of the same whole value are equal, so both turn the real into digits before
 * comparing or hashing.
 */
#include "json/json.h"
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace json {

namespace {

// The article is part of each name, so that it fits straight into the sentence wrong_kind builds,
// as in "JSON value is a text, not an integer".
const char* kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return "a boolean";
        case Value::Kind::integer: return "an integer";
        case Value::Kind::real: return "a real number";
        case Value::Kind::string: return "a text";
        case Value::Kind::array: return "an array";
        case Value::Kind::object: return "an object";
    }
    return "unknown";
}

// Being noreturn, it lets the accessors end in this call without a return value after it.
[[noreturn]] void wrong_kind(Value::Kind wanted, Value::Kind actual) {
    throw TypeError(std::string("JSON value is ") + kind_name(actual) + ", not " + kind_name(wanted));
}

// Accepts one optional minus and then digits without a leading zero: "0", "-12" and "-0" pass; "",
// "-", "+1", "007" and "--1" don't. Digits are compared as text elsewhere, so a number must have
// just one spelling.
bool canonical_integer(std::string_view digits) {
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// Compares digits rather than doubles. Converting 9007199254740993 to a double would round it to
// 9007199254740992 and make two different numbers equal.
bool integer_equals_real(const std::string& digits, double d) {
    const auto other = detail::integral_digits(d);
    return other && *other == digits;
}

bool objects_equal(const Value::Object& a, const Value::Object& b) {
    if (a.size() != b.size()) return false;
    // Names are unique, so a lookup per member decides; index b when a linear scan would be quadratic.
    if (a.size() <= 16) {
        for (const auto& [name, value] : a) {
            bool matched = false;
            for (const auto& [other_name, other_value] : b) {
                if (other_name == name) {
                    matched = other_value == value;
                    break;
                }
            }
            if (!matched) return false;
        }
        return true;
    }
    // The keys are views of b's names, so b must stay unchanged while the index is in use.
    std::unordered_map<std::string_view, const Value*> index;
    index.reserve(b.size());
    for (const auto& [name, value] : b) index.emplace(name, &value);
    for (const auto& [name, value] : a) {
        const auto it = index.find(name);
        if (it == index.end() || !(*it->second == value)) return false;
    }
    return true;
}

// The result depends on which argument is the seed, so folding array elements through it makes
// their order count.
std::size_t mix(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

Value Value::integer(std::string digits) {
    if (!canonical_integer(digits)) throw std::invalid_argument("not an integer: \"" + digits + "\"");
    // "-0" passes the check above. Stored as "0", it equals and hashes like zero, and is_empty can
    // test for that single spelling.
    if (digits == "-0") digits = "0";
    Value v;
    v.data_ = Integer{std::move(digits)};
    return v;
}

bool Value::as_bool() const {
    if (const auto* b = std::get_if<bool>(&data_)) return *b;
    wrong_kind(Kind::boolean, kind());
}

const std::string& Value::integer_digits() const {
    if (const auto* n = std::get_if<Integer>(&data_)) return n->digits;
    wrong_kind(Kind::integer, kind());
}

// Also accepts integers, rounding those a double can't hold exactly. from_chars leaves d untouched
// when the result is out of range, so without the branch below an integer of 400 digits would come
// back as 0 instead of an infinity with its sign.
double Value::as_double() const {
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    if (const auto* n = std::get_if<Integer>(&data_)) {
        double d = 0;
        const char* first = n->digits.data();
        const char* last = first + n->digits.size();
        if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range)
            d = n->digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
        return d;
    }
    wrong_kind(Kind::real, kind());
}

const std::string& Value::as_string() const {
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    wrong_kind(Kind::string, kind());
}

const Value::Array& Value::as_array() const {
    if (const auto* a = std::get_if<Array>(&data_)) return *a;
    wrong_kind(Kind::array, kind());
}

Value::Array& Value::as_array() {
    if (auto* a = std::get_if<Array>(&data_)) return *a;
    wrong_kind(Kind::array, kind());
}

const Value::Object& Value::as_object() const {
    if (const auto* o = std::get_if<Object>(&data_)) return *o;
    wrong_kind(Kind::object, kind());
}

Value::Object& Value::as_object() {
    if (auto* o = std::get_if<Object>(&data_)) return *o;
    wrong_kind(Kind::object, kind());
}

// A linear search that returns null for an absent name, but throws TypeError if this value is not
// an object. The pointer refers to the member itself, not to a copy.
const Value* Value::find(std::string_view name) const {
    for (const auto& [member, value] : as_object())
        if (member == name) return &value;
    return nullptr;
}

// Replacing in place keeps the member's position and keeps names unique, which objects_equal
// relies on; a new name goes to the end.
void Value::set(std::string name, Value value) {
    auto& members = as_object();
    for (auto& [member, old] : members) {
        if (member == name) {
            old = std::move(value);
            return;
        }
    }
    members.emplace_back(std::move(name), std::move(value));
}

bool operator==(const Value& a, const Value& b) {
    using Kind = Value::Kind;
    const Kind ka = a.kind();
    const Kind kb = b.kind();
    // The mixed number cases must come before the test for different kinds, which would otherwise
    // make 1 and 1.0 unequal.
    if (ka == Kind::integer && kb == Kind::real) return integer_equals_real(a.integer_digits(), b.as_double());
    if (ka == Kind::real && kb == Kind::integer) return integer_equals_real(b.integer_digits(), a.as_double());
    if (ka != kb) return false;
    switch (ka) {
        case Kind::null: return true;
        case Kind::boolean: return a.as_bool() == b.as_bool();
        case Kind::integer: return a.integer_digits() == b.integer_digits();
        // Plain double comparison, so a NaN is not equal even to itself.
        case Kind::real: return a.as_double() == b.as_double();
        case Kind::string: return a.as_string() == b.as_string();
        case Kind::array: return a.as_array() == b.as_array();
        case Kind::object: return objects_equal(a.as_object(), b.as_object());
    }
    return false;
}

// Equal values must give equal hashes. The small seeds 1 to 5 separate the kinds, so the text "1"
// and the integer 1 start from different seeds although both hash the same characters.
std::size_t Hash::operator()(const Value& v) const {
    using Kind = Value::Kind;
    const std::hash<std::string> text_hash;
    switch (v.kind()) {
        case Kind::null: return 0x6e756c6c;
        case Kind::boolean: return v.as_bool() ? 0x74727565 : 0x66616c73;
        // Integers and integral reals hash their digits, so 1 and 1.0 meet.
        case Kind::integer: return mix(1, text_hash(v.integer_digits()));
        case Kind::real: {
            const double d = v.as_double();
            if (const auto digits = detail::integral_digits(d)) return mix(1, text_hash(*digits));
            return mix(2, std::hash<double>{}(d));
        }
        case Kind::string: return mix(3, text_hash(v.as_string()));
        case Kind::array: {
            std::size_t h = 4;
            for (const auto& element : v.as_array()) h = mix(h, (*this)(element));
            return h;
        }
        case Kind::object: {
            // Member order does not count for equality, so combine the members commutatively.
            std::size_t sum = 0;
            // Each name is mixed with its own value before the sum, so swapping the values of two
            // members still changes what is added. Unsigned overflow just wraps.
            for (const auto& [name, value] : v.as_object()) sum += mix(text_hash(name), (*this)(value));
            return mix(5, sum);
        }
    }
    return 0;
}

bool is_empty(const Value& v) {
    using Kind = Value::Kind;
    switch (v.kind()) {
        case Kind::null: return true;
        case Kind::boolean: return !v.as_bool();
        case Kind::integer: return v.integer_digits() == "0";
        case Kind::real: return v.as_double() == 0;
        case Kind::string: return v.as_string().empty();
        case Kind::array: return v.as_array().empty();
        case Kind::object: return v.as_object().empty();
    }
    return false;
}

}  // namespace json
