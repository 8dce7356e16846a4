/*
 * Fills the fields of a simple format string in one pass from left to right. Literal text up to
 * the next brace is copied as a block, then the brace and the character after it decide between a
 * field, a doubled brace and giving up.
 */
#include "agentV2/log/message.h"

#include <cstring>

namespace agent_log::detail {

bool quick_message(spdlog::memory_buf_t& out, std::string_view format, const QuickPiece* pieces, std::size_t count) {
    // Sized once for the longest it can be, then filled by plain copies.
    std::size_t most = format.size();
    for (std::size_t i = 0; i < count; ++i) most += pieces[i].text().size();
    // "{} of {}" with 3 and 12 reserves 8 + 3 = 11 characters; the text "3 of 12" keeps 7.
    out.resize(most);
    char* to = out.data();
    const char* from = format.data();
    const char* const end = from + format.size();
    std::size_t used = 0;
    while (from < end) {
        const auto* open = static_cast<const char*>(std::memchr(from, '{', static_cast<std::size_t>(end - from)));
        const char* const literal_end = open ? open : end;
        // Searched only up to the opening brace, so the earlier of the two is handled first.
        const auto* close = static_cast<const char*>(std::memchr(from, '}', static_cast<std::size_t>(literal_end - from)));
        const char* const brace = close ? close : open;
        if (!brace) break;
        std::memcpy(to, from, static_cast<std::size_t>(brace - from));
        to += brace - from;
        // A lone brace at the very end matches neither case below and returns false.
        const char next = brace + 1 < end ? brace[1] : '\0';
        if (*brace == '{' && next == '}') {
            if (used == count) return false;
            const std::string_view text = pieces[used++].text();
            std::memcpy(to, text.data(), text.size());
            to += text.size();
        } else if (next == *brace) {
            *to++ = next;  // "{{" or "}}"
        } else {
            return false;
        }
        from = brace + 2;
    }
    std::memcpy(to, from, static_cast<std::size_t>(end - from));
    to += end - from;
    out.resize(static_cast<std::size_t>(to - out.data()));
    return used == count;
}

}  // namespace agent_log::detail
