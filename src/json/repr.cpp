// The log form of values and of outside text. A log record must stay one line whatever arrives,
// and a hostile sender must not be able to fill the disk through it.
#include "json/compose.h"
#include "json/json.h"
#include "json/number.h"
#include "json/plain_run.h"
#include "json/utf8.h"

#include <algorithm>

namespace json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // …

// Collects a log form up to a limit; past that it only counts what would have followed. Pieces
// are kept or dropped whole, so an escape or a character is never split.
class BoundedOut {
public:
    // Room for a usual record's value from the start, rather than growing to it in steps.
    explicit BoundedOut(std::size_t limit = max_logged_bytes) : limit(limit) { kept.reserve(std::min(limit, usual_size)); }

    BoundedOut& operator+=(std::string_view piece) {
        if (!cut && kept.size() + piece.size() <= limit)
            kept.append(piece);
        else
            cut = true;
        length += piece.size();
        return *this;
    }
    BoundedOut& operator+=(char c) { return *this += std::string_view(&c, 1); }
    BoundedOut& operator+=(const char* text) { return *this += std::string_view(text); }
    BoundedOut& operator+=(const std::string& text) { return *this += std::string_view(text); }
    // A run of one-byte pieces, as much of it as fits: one append instead of one per byte.
    void append_run(std::string_view run) {
        const std::size_t fits = cut ? 0 : std::min(run.size(), limit - kept.size());
        kept.append(run.substr(0, fits));
        cut = cut || fits < run.size();
        length += run.size();
    }

    // Counts a piece that is left out unseen, once the form is full.
    void skip(std::size_t size) {
        cut = true;
        length += size;
    }
    bool full() const { return cut; }
    bool empty() const { return length == 0; }
    std::size_t room() const { return cut ? 0 : limit - kept.size(); }

    // The text kept, marked with the full length when something was left out.
    std::string finish() && {
        if (cut) mark_cut(kept, length);
        return std::move(kept);
    }
    std::string kept_part() && { return std::move(kept); }

    static void mark_cut(std::string& out, std::size_t full_length) {
        out += ellipsis;
        out += " (" + std::to_string(full_length) + " bytes)";
    }

private:
    static constexpr std::size_t usual_size = 256;

    const std::size_t limit;
    std::string kept;
    std::size_t length = 0;
    bool cut = false;
};

void append_byte_escape(BoundedOut& out, unsigned byte) {
    const char escape[] = {'\\', 'x', hex_digits[(byte >> 4) & 0xF], hex_digits[byte & 0xF]};
    out += std::string_view(escape, sizeof escape);
}

// Whether the character at text[start, pos) is written as it is.
bool printable(char32_t cp) {
    return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F) && cp != 0x2028 && cp != 0x2029 && cp != detail::invalid_byte;
}

// Control characters, DEL, C1, the two line separators and bytes that are not UTF-8 as escapes;
// `quote` (when not 0) and the backslash too, for a text shown in quotes.
void escape_char(BoundedOut& out, char32_t cp, unsigned char first_byte, char quote) {
    switch (cp) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case 0x2028: out += "\\u2028"; return;
        case 0x2029: out += "\\u2029"; return;
    }
    if (quote && (cp == static_cast<char32_t>(quote) || cp == '\\')) {
        const char escaped[] = {'\\', static_cast<char>(cp)};
        out += std::string_view(escaped, 2);
        return;
    }
    append_byte_escape(out, cp == detail::invalid_byte ? first_byte : static_cast<unsigned>(cp));
}

// Writes text escaped into out until out is full.
void escape_into(BoundedOut& out, std::string_view text, char quote) {
    for (std::size_t pos = 0; pos < text.size() && !out.full();) {
        // Printable ASCII stands as it is, except the quote and the backslash of a quoted text.
        if (const std::size_t run = detail::plain_run(text.substr(pos), quote); run > 0) {
            out.append_run(text.substr(pos, run));
            pos += run;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = detail::next_char(text, pos);
        if (printable(cp) && !(quote && (cp == static_cast<char32_t>(quote) || cp == '\\')))
            out += text.substr(start, pos - start);
        else
            escape_char(out, cp, static_cast<unsigned char>(text[start]), quote);
    }
}

// A text escaped within `budget` bytes; a longer one is cut and marked with its own length.
std::string bounded_text(std::string_view text, char quote, std::size_t budget) {
    BoundedOut own(budget);
    if (quote) own += quote;
    escape_into(own, text, quote);
    if (quote) own += quote;
    if (!own.full()) return std::move(own).kept_part();
    std::string kept = std::move(own).kept_part();
    if (quote) {
        if (kept.empty()) kept += quote;
        kept += quote;
    }
    BoundedOut::mark_cut(kept, text.size());
    return kept;
}

// Quoted the way Python shows a text: single quotes unless the text holds only the other kind.
char quote_for(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    return has_single && !has_double ? '"' : '\'';
}

struct LogForm {
    // A text inside a structure takes at most half the room left, so the members after a long
    // one still show.
    static void text(BoundedOut& out, std::string_view text) {
        if (out.full()) return out.skip(text.size() + 2);
        const std::size_t budget = out.empty() ? out.room() : out.room() / 2;
        const char quote = quote_for(text);
        // Most texts are short and need no escape: straight in, without a string of their own.
        if (text.size() + 2 <= budget && detail::plain_run(text, quote) == text.size()) {
            out += quote;
            out.append_run(text);
            out += quote;
            return;
        }
        out += bounded_text(text, quote, budget);
    }
    static void scalar(BoundedOut& out, const Value& v) {
        switch (v.kind()) {
            case Value::Kind::boolean: out += v.as_bool() ? "True" : "False"; return;
            case Value::Kind::integer: {
                const std::string& digits = v.integer_digits();
                if (out.full()) return out.skip(digits.size());
                const std::size_t budget = out.empty() ? out.room() : out.room() / 2;
                // Digits need no escape: only a huge number is cut.
                if (digits.size() <= budget) return out.append_run(digits);
                out += bounded_text(digits, 0, budget);
                return;
            }
            case Value::Kind::real: out += detail::real_text(v.as_double()); return;
            default: out += "None";
        }
    }
};

}  // namespace

std::string repr(const Value& v) {
    BoundedOut out;
    detail::compose<LogForm>(out, v);
    return std::move(out).finish();
}

std::string log_text(const Value& v) {
    return v.is_string() ? log_safe(v.as_string()) : repr(v);
}

std::string log_safe(std::string_view text, std::size_t limit) {
    // Most texts have nothing to escape or cut.
    if (text.size() <= limit && !needs_log_escape(text)) return std::string(text);
    return bounded_text(text, 0, limit);
}

bool needs_log_escape(std::string_view text) { return detail::plain_run(text) != text.size(); }

}  // namespace json
