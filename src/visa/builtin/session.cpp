#include "visa/builtin/session.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace visa::builtin {

void refuse_baud_rate(std::optional<std::uint32_t> baud_rate) {
    if (baud_rate)
        throw Error(status::VI_ERROR_NSUP_ATTR,
                    "a baud rate (" + std::to_string(*baud_rate) + ") applies to serial resources only");
}

namespace {

constexpr std::string_view identity_query = "*IDN?";
constexpr std::string_view probe = "*IDN?\r\n";

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace

LineSession::LineSession(Stream stream, std::chrono::milliseconds timeout)
    : stream_(std::move(stream)), timeout_(timeout) {}

void LineSession::begin_query() {
    if (in_step_) drop_unasked_input();
    if (!in_step_) resynchronise();
    query_begun_ = true;
}

void LineSession::write_bytes(std::string_view bytes) {
    const std::string command = upper(bytes);
    // Headers match without regard to case; a compound command may ask for the identity too.
    const bool identity_like = command.find(identity_query) != std::string::npos;
    const bool query = std::exchange(query_begun_, false);
    if (!query && in_step_) drop_unasked_input();
    try {
        stream_.write_all(bytes, Deadline(timeout_));
    } catch (const Error& error) {
        // Part of the command may have gone out and be answered.
        if (error.code() == status::VI_ERROR_TMO) fall_out_of_step(identity_like);
        throw;
    }
    if (query) {
        query_begun_ = true;
        identity_query_ = command == probe;
    } else if (command.find('?') != std::string::npos) {
        // A write that asks something: its reply comes, and nobody reads it.
        fall_out_of_step(identity_like);
    }
}

std::string LineSession::read_message() {
    query_begun_ = false;
    std::string reply;
    try {
        reply = stream_.read_line(max_message_size, Deadline(timeout_));
    } catch (const Error& error) {
        if (error.code() == status::VI_ERROR_TMO) {
            fall_out_of_step(identity_query_);
        } else if (error.code() == status::VI_ERROR_IO) {
            // Overran: the rest of that reply is still to come.
            mid_line_ = true;
            fall_out_of_step(false);
        }
        throw;
    }
    if (identity_query_) identity_ = reply;
    return reply;
}

void LineSession::drop_unasked_input() {
    if (stream_.drop_waiting_input().mid_line) {
        mid_line_ = true;
        fall_out_of_step(false);
    }
}

void LineSession::fall_out_of_step(bool identity_like) {
    in_step_ = false;
    probe_needed_ = true;
    if (identity_like) ++identity_replies_owed_;
}

void LineSession::resynchronise() {
    if (!identity_)
        throw Error(status::VI_ERROR_IO, stream_.peer() +
                                             " is out of step with its commands, and without its identity "
                                             "reply it cannot be brought back; the command was not sent");
    if (probe_needed_) {
        // Counted before it goes out: a probe cut short may still be answered.
        ++identity_replies_owed_;
        probe_needed_ = false;
        stream_.write_all(probe, Deadline(timeout_));
    }
    const Deadline deadline(timeout_);
    while (identity_replies_owed_ > 0) {
        try {
            if (next_line_is_identity(deadline)) --identity_replies_owed_;
        } catch (const Error& error) {
            if (error.code() != status::VI_ERROR_TMO) throw;
            throw Error(status::VI_ERROR_TMO,
                        stream_.peer() + " is out of step with its commands: a reply to an earlier command is "
                                         "still to come, so the command was not sent");
        }
    }
    in_step_ = true;
}

bool LineSession::next_line_is_identity(const Deadline& deadline) {
    if (mid_line_) {
        // A probe's reply right behind an unterminated reply still ends the line as the identity.
        const std::string tail = stream_.read_line_tail(identity_->size(), deadline);
        mid_line_ = false;
        return tail == *identity_;
    }
    try {
        return stream_.read_line(max_message_size, deadline) == *identity_;
    } catch (const Error& error) {
        if (error.code() != status::VI_ERROR_IO) throw;
        mid_line_ = true;
        return false;
    }
}

}  // namespace visa::builtin
