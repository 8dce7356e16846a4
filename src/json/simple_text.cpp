/*
 * Reads a small, plain JSON text straight into a Value in one forward pass, and gives up with
 * nothing on whatever it does not handle. json::parse then hands the same text to the general
 * parser, which settles whether it is valid and words the error. One cursor, pos_, is shared by
 * the readers: value picks one by the next character, and arrays and objects call value again for
 * their contents. A reader that succeeds leaves the cursor just past what it read; after a false
 * the cursor and the partly filled output mean nothing, so the whole attempt is dropped.
 */
#include "json/simple_text.h"

#include "json/plain_run.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace json::detail {
namespace {

// The general parser's builder finds duplicate names by a linear scan up to this size.
constexpr std::size_t max_members = 31;
// A command has up to seven members: room for them from the start saves growing its members
// three times.
constexpr std::size_t usual_members = 8;
// Nesting is recursion here, so this bounds the call stack: 64 containers inside one another are
// read, a 65th is refused.
constexpr std::size_t max_nesting = 64;
// Up to 999999999999999999 fits a signed 64-bit integer with either sign; 19 digits might not.
constexpr std::size_t max_digits = 18;

// Reads one value at a time; a false return means the text is not simple, not that it is invalid.
class SimpleReader {
public:
    explicit SimpleReader(std::string_view text) : text_(text) {}

    bool whole(Value& out) {
        if (!value(out, 0)) return false;
        skip_blanks();
        // Anything but blanks after the value, as in "1 2", refuses the text.
        return pos_ == text_.size();
    }

private:
    void skip_blanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }

    bool value(Value& out, std::size_t depth) {
        skip_blanks();
        if (pos_ == text_.size()) return false;
        switch (text_[pos_]) {
            case '{': return depth < max_nesting && object(out, depth + 1);
            case '[': return depth < max_nesting && array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = Value(std::move(s));
                return true;
            }
            case 't': return literal("true", Value(true), out);
            case 'f': return literal("false", Value(false), out);
            case 'n': return literal("null", Value(), out);
            // Any other character lands here too and is refused for having no digits, a NUL byte
            // or a byte-order mark included.
            default: return integer(out);
        }
    }

    bool literal(std::string_view word, Value v, Value& out) {
        // substr stops at the end of the text, so a cut-off "tru" just compares unequal.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        out = std::move(v);
        return true;
    }

    bool string(std::string& out) {
        const std::string_view rest = text_.substr(pos_ + 1);
        const std::size_t run = plain_run(rest, '"');
        // The run also stops at a backslash, a control character or a non-ASCII byte; only a
        // closing quote makes the string simple.
        if (run == rest.size() || rest[run] != '"') return false;
        out.assign(rest.data(), run);
        // Both quotes count: "ab" has a run of 2 and moves the cursor by 4.
        pos_ += run + 2;
        return true;
    }

    // As the general parser gives it: whole numbers through a 64-bit integer, so "-0" is 0.
    bool integer(Value& out) {
        const std::size_t start = pos_;
        const bool negative = text_[pos_] == '-';
        if (negative) ++pos_;
        const std::size_t digits_start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        const std::size_t digits = pos_ - digits_start;
        // The zero test comes first, so a lone "-" at the end is refused before
        // text_[digits_start] is read.
        if (digits == 0 || digits > max_digits || (text_[digits_start] == '0' && digits > 1)) return false;
        // A fraction or an exponent makes a real: not simple.
        if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
        std::int64_t n = 0;
        std::from_chars(text_.data() + start, text_.data() + pos_, n);
        out = negative ? Value(n) : Value(static_cast<std::uint64_t>(n));
        return true;
    }

    bool array(Value& out, std::size_t depth) {
        ++pos_;
        Value::Array items;
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            out = Value(std::move(items));
            return true;
        }
        for (;;) {
            // After a trailing comma, value meets the bracket and refuses.
            if (!value(items.emplace_back(), depth)) return false;
            skip_blanks();
            if (pos_ == text_.size()) return false;
            const char c = text_[pos_++];
            if (c == ']') break;
            if (c != ',') return false;
        }
        out = Value(std::move(items));
        return true;
    }

    // A name given twice keeps its first place and its last value.
    bool object(Value& out, std::size_t depth) {
        ++pos_;
        Value::Object members;
        if (depth == 1) members.reserve(usual_members);
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            out = Value(std::move(members));
            return true;
        }
        for (;;) {
            skip_blanks();
            std::string name;
            if (pos_ == text_.size() || text_[pos_] != '"' || !string(name)) return false;
            skip_blanks();
            if (pos_ == text_.size() || text_[pos_++] != ':') return false;
            Value* slot = nullptr;
            for (auto& member : members)
                if (member.first == name) slot = &member.second;
            if (!slot) {
                // Only a new name counts towards the limit; a repeated one still finds its slot in
                // a full object.
                if (members.size() == max_members) return false;
                slot = &members.emplace_back(std::move(name), Value()).second;
            }
            // The slot stays valid meanwhile, since members grows only in the next round.
            if (!value(*slot, depth)) return false;
            skip_blanks();
            if (pos_ == text_.size()) return false;
            const char c = text_[pos_++];
            if (c == '}') break;
            if (c != ',') return false;
        }
        out = Value(std::move(members));
        return true;
    }

    const std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<Value> parse_simple(std::string_view text) {
    if (text.size() > simple_text_bytes) return std::nullopt;
    Value value;
    if (!SimpleReader(text).whole(value)) return std::nullopt;
    return value;
}

}  // namespace json::detail
