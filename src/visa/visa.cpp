/*
 * Turns status codes into readable text for errors, and frames a session's text traffic over the
 * byte-level functions that its backend supplies. A command is checked for ASCII and ended with CR
 * LF before the backend sees any of it. A query then lets the backend prepare, writes the line,
 * reads one reply and checks that as well. No state is kept here; the status table is constant.
 */
#include "visa/visa.h"

#include <array>
#include <cstdio>
#include <utility>

namespace visa {
namespace {

// A code added to visa.h needs a row here and a higher count; without the row it shows as a bare
// number.
constexpr std::array<std::pair<Status, const char*>, 18> status_names{{
    {status::VI_SUCCESS, "VI_SUCCESS"},
    {status::VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR"},
    {status::VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT"},
    {status::VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR"},
    {status::VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT"},
    {status::VI_ERROR_RSRC_LOCKED, "VI_ERROR_RSRC_LOCKED"},
    {status::VI_ERROR_INV_EXPR, "VI_ERROR_INV_EXPR"},
    {status::VI_ERROR_RSRC_NFOUND, "VI_ERROR_RSRC_NFOUND"},
    {status::VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME"},
    {status::VI_ERROR_TMO, "VI_ERROR_TMO"},
    {status::VI_ERROR_CLOSING_FAILED, "VI_ERROR_CLOSING_FAILED"},
    {status::VI_ERROR_NSUP_ATTR, "VI_ERROR_NSUP_ATTR"},
    {status::VI_ERROR_NSUP_ATTR_STATE, "VI_ERROR_NSUP_ATTR_STATE"},
    {status::VI_ERROR_ALLOC, "VI_ERROR_ALLOC"},
    {status::VI_ERROR_IO, "VI_ERROR_IO"},
    {status::VI_ERROR_NLISTENERS, "VI_ERROR_NLISTENERS"},
    {status::VI_ERROR_LIBRARY_NFOUND, "VI_ERROR_LIBRARY_NFOUND"},
    {status::VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST"},
}};

const char* known_name(Status code) {
    for (const auto& [value, name] : status_names)
        if (value == code) return name;
    return nullptr;
}

// A timeout reads "VI_ERROR_TMO (-1073807339): description", an unlisted code -5 just "-5:
// description".
std::string error_text(Status code, const std::string& description) {
    const char* name = known_name(code);
    std::string head =
        name ? std::string(name) + " (" + std::to_string(code) + ")" : std::to_string(code);
    return head + ": " + description;
}

// Throws EncodingError at the first byte outside ASCII; `what` is "command" or "reply".
void require_ascii(std::string_view text, const char* what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xC2 would be negative and pass the test below
        // without this cast.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte > 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", byte);
            // The position is a zero-based byte offset, not a count of characters.
            throw EncodingError(std::string("non-ASCII character ") + hex + " at position " +
                                std::to_string(i) + " in " + what);
        }
    }
}

}  // namespace

std::string status_name(Status code) {
    const char* name = known_name(code);
    return name ? name : std::to_string(code);
}

Error::Error(Status code, const std::string& description)
    : Error(code, description, code == status::VI_ERROR_CONN_LOST) {}

Error::Error(Status code, const std::string& description, bool connection_gone)
    : std::runtime_error(error_text(code, description)), code_(code), connection_gone_(connection_gone) {}

namespace {

std::string command_line(std::string_view text) {
    require_ascii(text, "command");
    std::string line(text);
    line += "\r\n";
    return line;
}

}  // namespace

void Session::write(std::string_view text) { write_bytes(command_line(text)); }

std::string Session::query(std::string_view text) {
    // Built before begin_query(), so a command refused for its characters leaves the backend's
    // query state untouched.
    const std::string line = command_line(text);
    begin_query();
    write_bytes(line);
    std::string reply = read_message();
    require_ascii(reply, "reply");
    return reply;
}

}  // namespace visa
