#include "json/compose.h"
#include "json/json.h"
#include "json/number.h"
#include "json/plain_run.h"
#include "json/utf8.h"

#include <cmath>

namespace json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

template <class Out>
void append_unit(Out& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(unit >> shift) & 0xF];
}

template <class Out>
void write_string(Out& out, std::string_view text) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        // Printable ASCII stands as it is, except the quote and the backslash.
        if (const std::size_t run = detail::plain_run(text.substr(pos), '"'); run > 0) {
            out += text.substr(pos, run);
            pos += run;
            continue;
        }
        char32_t cp = detail::next_char(text, pos);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
        }
        // Bytes that are not UTF-8 (an instrument's reply may hold any) become U+FFFD.
        if (cp == detail::invalid_byte) cp = 0xFFFD;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_unit(out, 0xD800 + (cp >> 10));
            append_unit(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_unit(out, cp);
        }
    }
    out += '"';
}

struct JsonText {
    template <class Out>
    static void text(Out& out, std::string_view text) {
        write_string(out, text);
    }
    template <class Out>
    static void scalar(Out& out, const Value& v) {
        switch (v.kind()) {
            case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
            case Value::Kind::integer: out += v.integer_digits(); return;
            case Value::Kind::real: {
                // JSON has no NaN or infinity; null keeps the text readable.
                const double d = v.as_double();
                out += std::isfinite(d) ? detail::real_text(d) : "null";
                return;
            }
            default: out += "null";
        }
    }
};

// Counts what would be written.
struct Length {
    std::size_t size = 0;
    Length& operator+=(char) {
        ++size;
        return *this;
    }
    Length& operator+=(std::string_view piece) {
        size += piece.size();
        return *this;
    }
};

}  // namespace

std::string write(const Value& v) {
    // Measured first: an echoed value may be as large as a message, and a growing text would hold
    // its old and its new buffer at once.
    Length length;
    detail::compose<JsonText>(length, v);
    std::string out;
    out.reserve(length.size);
    detail::compose<JsonText>(out, v);
    return out;
}

}  // namespace json
