#include "json/compose.h"
#include "json/json.h"
#include "json/number.h"
#include "json/utf8.h"

namespace json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned byte) {
    out += "\\x";
    out += hex_digits[(byte >> 4) & 0xF];
    out += hex_digits[byte & 0xF];
}

// Quoted the way Python shows a text: single quotes unless the text holds only the other kind.
void repr_string(std::string& out, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = detail::next_char(text, pos);
        if (cp == detail::invalid_byte) {
            append_byte_escape(out, static_cast<unsigned char>(text[start]));
        } else if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            append_byte_escape(out, cp);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    out += quote;
}

struct LogForm {
    static void text(std::string& out, std::string_view text) { repr_string(out, text); }
    static void scalar(std::string& out, const Value& v) {
        switch (v.kind()) {
            case Value::Kind::boolean: out += v.as_bool() ? "True" : "False"; return;
            case Value::Kind::integer: out += v.integer_digits(); return;
            case Value::Kind::real: out += detail::real_text(v.as_double()); return;
            default: out += "None";
        }
    }
};

}  // namespace

std::string repr(const Value& v) {
    std::string out;
    detail::compose<LogForm>(out, v);
    return out;
}

std::string log_text(const Value& v) {
    return v.is_string() ? v.as_string() : repr(v);
}

}  // namespace json
