#include "json/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace json {

namespace {

// A double overflows beyond 309 digits, and the underlying parser refuses such a number even
// when it is an integer; integer literals this long are parsed through a stand-in.
constexpr std::size_t long_integer_digits = 300;

// Objects up to this size find duplicate names by a linear scan; larger ones build an index.
constexpr std::size_t linear_object_size = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool is_integer_literal(std::string_view token) {
    if (!token.empty() && token.front() == '-') token.remove_prefix(1);
    if (token.empty() || (token.front() == '0' && token.size() > 1)) return false;
    for (char c : token)
        if (!is_digit(c)) return false;
    return true;
}

bool has_long_digit_run(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        run = is_digit(c) ? run + 1 : 0;
        if (run > long_integer_digits) return true;
    }
    return false;
}

struct LongInteger {
    std::size_t ordinal;  // among all numbers of the text
    std::string digits;
};

// Replaces every over-long integer literal by "0" (or "-0") padded with blanks to the same length,
// so positions in error messages stay right, and returns the originals by their number ordinal.
std::vector<LongInteger> stand_in_long_integers(std::string& text) {
    std::vector<LongInteger> found;
    std::size_t ordinal = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            in_string = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_number_char(text[end])) ++end;
        const std::string_view token(text.data() + i, end - i);
        if (token.size() > long_integer_digits && is_integer_literal(token)) {
            found.push_back({ordinal, std::string(token)});
            const std::string stand_in = token.front() == '-' ? "-0" : "0";
            text.replace(i, end - i, stand_in + std::string(end - i - stand_in.size(), ' '));
        }
        ++ordinal;
        i = end;
    }
    return found;
}

// Member names come from the network. A hash seeded afresh in every process keeps names crafted
// to collide from piling up in one probe chain and making a large object quadratic to parse.
class SeededHash {
public:
    SeededHash() {
        std::random_device device;
        basis = (std::uint64_t{device()} << 32) | device();
        multiplier = ((std::uint64_t{device()} << 32) | device()) | 1;
    }
    std::size_t operator()(std::string_view text) const {
        std::uint64_t h = basis;
        for (const unsigned char c : text) h = (h ^ c) * multiplier;
        h ^= h >> 32;
        h *= 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

private:
    std::uint64_t basis;
    std::uint64_t multiplier;
};

const SeededHash& name_hash() {
    static const SeededHash hash;
    return hash;
}

// Finds members of a large object by name: open addressing over member positions, so names are
// neither copied nor given a node each.
class NameIndex {
public:
    bool empty() const { return slots_.empty(); }

    // The position of the member called name; members.size() when there is none yet, which the
    // caller then appends.
    std::size_t find_or_add(const Value::Object& members, std::string_view name) {
        if ((members.size() + 1) * 2 > slots_.size()) rebuild(members);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = name_hash()(name) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                slots_[i] = static_cast<std::uint32_t>(members.size() + 1);
                return members.size();
            }
            if (members[slot - 1].first == name) return slot - 1;
        }
    }

private:
    void rebuild(const Value::Object& members) {
        std::vector<std::uint32_t> slots(std::bit_ceil(std::max(4 * linear_object_size, 4 * members.size())), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t m = 0; m < members.size(); ++m) {
            std::size_t i = name_hash()(members[m].first) & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = static_cast<std::uint32_t>(m + 1);
        }
        slots_ = std::move(slots);
    }

    std::vector<std::uint32_t> slots_;  // member position + 1; 0 is free
};

// Builds a Value from the parser's events, checking what the parser lets through.
class Builder {
public:
    explicit Builder(std::vector<LongInteger> long_integers) : long_integers_(std::move(long_integers)) {}

    Value take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(std::int64_t n) { return number(Value(n)); }
    bool number_unsigned(std::uint64_t n) { return number(Value(n)); }
    bool number_float(double d, const std::string& raw) {
        // An integer too long for 64 bits arrives here; keep its digits.
        return number(is_integer_literal(raw) ? Value::integer(raw) : Value(d));
    }
    bool string(std::string& s) { return put(Value(std::move(s))); }
    bool binary(nlohmann::json::binary_t&) { return fail("binary data in JSON text"); }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        stack_.back().is_object = true;
        return true;
    }
    bool start_array(std::size_t) { return enter(); }

    bool key(std::string& name) {
        Frame& frame = stack_.back();
        auto& members = frame.object;
        std::size_t place = members.size();
        if (frame.index.empty() && members.size() < linear_object_size) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    place = i;
                    break;
                }
            }
        } else {
            place = frame.index.find_or_add(members, name);
        }
        if (place == members.size())
            members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple());
        frame.slot = place;
        return true;
    }

    bool end_object() { return leave(); }
    bool end_array() { return leave(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string message = e.what();
        if (const auto tag_end = message.find("] "); !message.empty() && message[0] == '[' && tag_end != std::string::npos)
            message.erase(0, tag_end + 2);
        return fail(std::move(message));
    }

private:
    struct Frame {
        bool is_object = false;
        Value::Array array;
        Value::Object object;
        NameIndex index;        // for large objects
        std::size_t slot = 0;   // the member the next value goes to
    };

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool enter() {
        if (stack_.size() >= max_depth) return fail("nesting deeper than " + std::to_string(max_depth));
        stack_.emplace_back();
        return true;
    }

    bool leave() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return put(frame.is_object ? Value(std::move(frame.object)) : Value(std::move(frame.array)));
    }

    bool number(Value v) {
        if (next_long_ < long_integers_.size() && long_integers_[next_long_].ordinal == numbers_seen_)
            v = Value::integer(std::move(long_integers_[next_long_++].digits));
        ++numbers_seen_;
        return put(std::move(v));
    }

    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& frame = stack_.back();
        if (frame.is_object)
            frame.object[frame.slot].second = std::move(v);
        else
            frame.array.push_back(std::move(v));
        return true;
    }

    std::vector<Frame> stack_;
    Value root_;
    std::string error_;
    std::vector<LongInteger> long_integers_;
    std::size_t next_long_ = 0;
    std::size_t numbers_seen_ = 0;
};

}  // namespace

Value parse(std::string_view text) {
    // The underlying parser skips a byte-order mark silently; a payload with one is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) throw ParseError("byte-order mark before the JSON text");
    // The underlying parser takes a NUL byte for the end of the text and would ignore what follows.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw ParseError("NUL byte at " + std::to_string(nul) + ", which JSON does not allow outside a string's escapes");

    std::string patched;
    std::vector<LongInteger> long_integers;
    if (has_long_digit_run(text)) {
        patched.assign(text);
        long_integers = stand_in_long_integers(patched);
        text = patched;
    }
    Builder builder(std::move(long_integers));
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder)) throw ParseError(builder.error());
    return builder.take_root();
}

}  // namespace json
