#include "json/json.h"
#include "json/simple_text.h"
#include "json/stand_in_text.h"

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

// Objects up to this size find duplicate names by a linear scan; larger ones build an index.
constexpr std::size_t linear_object_size = 32;

// Values cost far more than their text: [0,0,0,…] takes up to 80 bytes a value for 2 bytes of
// text. Their memory may exceed the text's size by this much, no more.
constexpr std::size_t spare_value_memory = std::size_t{16} << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_integer_literal(std::string_view token) {
    if (!token.empty() && token.front() == '-') token.remove_prefix(1);
    if (token.empty() || (token.front() == '0' && token.size() > 1)) return false;
    for (char c : token)
        if (!is_digit(c)) return false;
    return true;
}

// The heap memory of a text beyond the small texts kept inside their string.
std::size_t heap_size(const std::string& text) { return text.size() < sizeof(std::string) ? 0 : text.size(); }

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

// Builds a Value from the parser's events, checking what the parser lets through, and puts the
// long tokens' own values in place of their stand-ins.
class Builder {
public:
    Builder(const detail::StandInText& text, std::size_t memory_budget) : text_(text), memory_budget_(memory_budget) {}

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
    bool string(std::string& s) {
        take_string(s);
        return charge(heap_size(s)) && put(Value(std::move(s)));
    }
    bool binary(nlohmann::json::binary_t&) { return fail("binary data in JSON text"); }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        stack_.back().is_object = true;
        return true;
    }
    bool start_array(std::size_t) { return enter(); }

    bool key(std::string& name) {
        take_string(name);
        // The member, its copy while its vector grows, and its slots in a name index.
        if (!charge(2 * sizeof(Value::Member) + 8 * sizeof(std::uint32_t) + heap_size(name))) return false;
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

    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
        if (text_.reached_failure(position)) return fail(*text_.failure_message());
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string message = e.what();
        if (const auto tag_end = message.find("] "); !message.empty() && message[0] == '[' && tag_end != std::string::npos)
            message.erase(0, tag_end + 2);
        // Its position counts the stand-ins' characters, not the tokens'.
        constexpr std::string_view located = "parse error at ";
        if (!text_.unchanged() && message.starts_with(located)) {
            if (const auto end = message.find(": "); end != std::string::npos)
                message.replace(located.size(), end - located.size(), text_.location(position));
        }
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

    bool charge(std::size_t bytes) {
        memory_used_ += bytes;
        if (memory_used_ <= memory_budget_) return true;
        return fail("the JSON values would take more than " + std::to_string(memory_budget_) + " bytes of memory");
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

    void take_string(std::string& s) {
        const auto& long_strings = text_.strings();
        if (next_string_ < long_strings.size() && long_strings[next_string_].ordinal == strings_seen_)
            s = text_.decode(long_strings[next_string_++]);
        ++strings_seen_;
    }

    bool number(Value v) {
        const auto& long_numbers = text_.numbers();
        if (next_number_ < long_numbers.size() && long_numbers[next_number_].ordinal == numbers_seen_) {
            const detail::LongNumber& number = long_numbers[next_number_++];
            v = number.integer ? Value::integer(std::string(number.literal)) : Value(number.real);
            if (number.integer && !charge(number.literal.size())) return false;
        }
        ++numbers_seen_;
        return put(std::move(v));
    }

    bool put(Value v) {
        // The value, and its copy while the vector it goes into grows.
        if (!charge(2 * sizeof(Value))) return false;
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

    const detail::StandInText& text_;
    const std::size_t memory_budget_;
    std::size_t memory_used_ = 0;
    std::vector<Frame> stack_;
    Value root_;
    std::string error_;
    std::size_t next_string_ = 0;
    std::size_t strings_seen_ = 0;
    std::size_t next_number_ = 0;
    std::size_t numbers_seen_ = 0;
};

}  // namespace

namespace detail {

Value parse(std::string_view text, std::size_t long_token) {
    // The underlying parser skips a byte-order mark silently; a payload with one is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) throw ParseError("byte-order mark before the JSON text");
    // The underlying parser takes a NUL byte for the end of the text and would ignore what follows.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw ParseError("NUL byte at " + std::to_string(nul) + ", which JSON does not allow outside a string's escapes");

    const StandInText stand_in(text, long_token);
    Builder builder(stand_in, text.size() + spare_value_memory);
    const bool parsed = stand_in.unchanged()
                            ? nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder)
                            : nlohmann::json::sax_parse(stand_in.begin(), stand_in.end(), &builder);
    if (!parsed) throw ParseError(builder.error());
    // The value ended before the long token the parser was not given.
    if (stand_in.failure_message()) throw ParseError(*stand_in.failure_message());
    return builder.take_root();
}

}  // namespace detail

Value parse(std::string_view text) {
    if (auto simple = detail::parse_simple(text)) return std::move(*simple);
    return detail::parse(text, detail::long_token_bytes);
}

}  // namespace json
