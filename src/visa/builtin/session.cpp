#include "visa/builtin/session.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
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

LineSession::LineSession(Stream stream, std::chrono::milliseconds timeout, std::shared_ptr<SharedLine> line)
    : stream_(std::move(stream)), timeout_(timeout), line_(std::move(line)) {
    adopt();
}

void LineSession::close() {
    if (!stream_.is_open()) return;
    std::string unread = stream_.take_input();
    stream_.close();
    std::lock_guard lock(line_->mutex);
    if (!unread.empty() && unread.back() != '\n') {
        // Its middle may go missing while no session has the line open: the next session reads
        // none of it as a reply.
        line_->unread.clear();
        line_->state.cut_line();
        return;
    }
    line_->unread += unread;
}

template <class Step>
auto LineSession::on_line(Step step) {
    adopt();
    try {
        if constexpr (std::is_void_v<decltype(step())>) {
            step();
            hand_back();
        } else {
            auto result = step();
            hand_back();
            return result;
        }
    } catch (const Error& error) {
        // The device is gone, and with it everything it owed.
        if (error.connection_gone()) forget_line();
        hand_back();
        throw;
    } catch (...) {
        hand_back();
        throw;
    }
}

void LineSession::adopt() {
    std::lock_guard lock(line_->mutex);
    state_ = line_->state;
    if (stream_.is_open()) stream_.put_back(std::exchange(line_->unread, {}));
}

void LineSession::hand_back() {
    std::lock_guard lock(line_->mutex);
    line_->state = state_;
}

void LineSession::forget_line() {
    state_ = LineState{};
    stream_.take_input();
    std::lock_guard lock(line_->mutex);
    line_->unread.clear();
}

void LineSession::begin_query() {
    on_line([&] {
        if (state_.in_step()) drop_unasked_input();
        if (state_.unknown_replies_owed > 0) resynchronise();
    });
    query_begun_ = true;
}

void LineSession::write_bytes(std::string_view bytes) {
    std::string command = upper(bytes);
    const bool query = std::exchange(query_begun_, false);
    on_line([&] {
        if (query && command != probe && state_.identity_replies_owed > 0 && !state_.identity)
            throw Error(status::VI_ERROR_IO,
                        stream_.peer() + " still owes replies to identity queries, and until it has answered "
                                         "one its other replies cannot be told from them; the command was not "
                                         "sent. Query \"*IDN?\" first");
        if (!query && state_.in_step()) drop_unasked_input();
        try {
            stream_.write_all(bytes, Deadline(timeout_));
        } catch (const Error& error) {
            if (error.code() == status::VI_ERROR_TMO) {
                // Cut short, the command may run into the next one and be answered as something else.
                if (command.find(identity_query) != std::string::npos) state_.owe_identity_reply();
                state_.owe_unknown_reply();
            }
            throw;
        }
        // A write that asks something: its reply comes, and nobody reads it.
        if (!query && command.find('?') != std::string::npos) owe_reply_to(command);
    });
    if (query) {
        query_begun_ = true;
        query_command_ = std::move(command);
    }
}

std::string LineSession::read_message() {
    query_begun_ = false;
    return on_line([&] {
        try {
            return read_reply(Deadline(timeout_));
        } catch (const Error& error) {
            if (error.code() == status::VI_ERROR_TMO) owe_reply_to(query_command_);
            throw;
        }
    });
}

std::string LineSession::read_reply(const Deadline& deadline) {
    const bool asks_identity = query_command_ == probe;
    for (;;) {
        Line line;
        try {
            line = next_line(deadline);
        } catch (const Error& error) {
            // Overran: no identity reply is that long, so it was this command's, and nothing older
            // can follow it.
            if (error.code() == status::VI_ERROR_IO && !asks_identity) state_.identity_replies_owed = 0;
            throw;
        }
        if (asks_identity && (!line.rest_of_cut_line || is_identity(line))) {
            // Only identity replies can come before this one, and they are all the same text.
            state_.identity = line.text;
            return line.text;
        }
        if (is_identity(line) && state_.identity_replies_owed > 0) {
            state_.identity_reply_in();
            continue;
        }
        if (line.rest_of_cut_line) continue;
        state_.identity_replies_owed = 0;
        return line.text;
    }
}

LineSession::Line LineSession::next_line(const Deadline& deadline) {
    if (state_.mid_line) {
        // A reply right behind the rest of a cut line ends that line: its last bytes are the reply.
        const std::size_t keep = state_.identity ? state_.identity->size() : 0;
        std::string tail = stream_.read_line_tail(keep, deadline);
        state_.mid_line = false;
        return {std::move(tail), true};
    }
    try {
        return {stream_.read_line(max_message_size, deadline)};
    } catch (const Error& error) {
        // Overran: the rest of that line is still to come.
        if (error.code() == status::VI_ERROR_IO) state_.cut_line();
        throw;
    }
}

void LineSession::drop_unasked_input() {
    if (stream_.drop_waiting_input().mid_line) state_.cut_line();
}

void LineSession::owe_reply_to(const std::string& command) {
    if (command.find(identity_query) != std::string::npos) state_.owe_identity_reply();
    // A compound command's reply may hold more than the identity.
    if (command != probe) state_.owe_unknown_reply();
}

void LineSession::resynchronise() {
    const auto require_identity = [&] {
        if (!state_.identity && !state_.mid_line)
            throw Error(status::VI_ERROR_IO, stream_.peer() +
                                                 " is out of step with its commands, and without its identity "
                                                 "reply it cannot be brought back; the command was not sent");
    };
    require_identity();
    const Deadline deadline(timeout_);
    // A probe each attempt: the one before may have been lost to an instrument switched off.
    send_probe();
    while (state_.unknown_replies_owed > 0) {
        require_identity();
        Line line;
        try {
            line = next_line(deadline);
        } catch (const Error& error) {
            if (error.code() == status::VI_ERROR_IO) {
                // Overran: one reply in, the rest of its line owed in its place.
                state_.unknown_reply_in();
                continue;
            }
            if (error.code() != status::VI_ERROR_TMO) throw;
            throw Error(status::VI_ERROR_TMO,
                        stream_.peer() + " is out of step with its commands: a reply to an earlier command is "
                                         "still to come, so the command was not sent");
        }
        if (!is_identity(line)) {
            state_.unknown_reply_in();
            continue;
        }
        state_.identity_reply_in();
        // Not past them yet: the probes before may have been lost, so one more.
        if (state_.unknown_replies_owed > 0) send_probe();
    }
}

void LineSession::send_probe() {
    // Counted before it goes out: a probe cut short may still be answered.
    state_.owe_identity_reply();
    try {
        stream_.write_all(probe, Deadline(timeout_));
    } catch (const Error& error) {
        // Cut short, it may run into the next command and be answered as something else.
        if (error.code() == status::VI_ERROR_TMO) state_.owe_unknown_reply();
        throw;
    }
}

}  // namespace visa::builtin
