#include "visa/builtin/session.h"

#include <algorithm>
#include <string>

namespace visa::builtin {

void refuse_baud_rate(std::optional<std::uint32_t> baud_rate) {
    if (baud_rate)
        throw Error(status::VI_ERROR_NSUP_ATTR,
                    "a baud rate (" + std::to_string(*baud_rate) + ") applies to serial resources only");
}

namespace {

// How long a line must stay silent to count as quiet: longer than the pauses inside one reply.
constexpr std::chrono::milliseconds longest_quiet_period{100};

}  // namespace

LineSession::LineSession(Stream stream, std::chrono::milliseconds timeout)
    : stream_(std::move(stream)), timeout_(timeout) {}

std::chrono::milliseconds LineSession::quiet_period() const {
    return std::min(longest_quiet_period, timeout_ / 4);
}

void LineSession::write_bytes(std::string_view bytes) {
    if (out_of_step_) catch_up();
    // Whatever came unasked, such as a reply to a write, must not answer this command.
    stream_.drop_input(std::chrono::milliseconds(0));
    try {
        stream_.write_all(bytes, Deadline(timeout_));
    } catch (const Error& error) {
        // Part of the command may have gone out and be answered.
        if (error.code() == status::VI_ERROR_TMO) out_of_step_ = true;
        throw;
    }
}

std::string LineSession::read_message() {
    std::string reply;
    try {
        reply = stream_.read_line(max_message_size, Deadline(timeout_));
    } catch (const Error& error) {
        if (error.code() == status::VI_ERROR_TMO) {
            ++unfinished_replies_;
            out_of_step_ = true;
        } else if (error.code() == status::VI_ERROR_IO) {
            // Overran: the rest of that reply may still be on its way.
            out_of_step_ = true;
        }
        throw;
    }
    if (reply_in_doubt_) check_reply_stands_alone();
    return reply;
}

void LineSession::catch_up() {
    using Clock = std::chrono::steady_clock;
    const Deadline limit(timeout_);
    const auto quiet = quiet_period();
    auto last_input = Clock::now();
    const auto quiet_now = [&] { return Clock::now() - last_input >= quiet; };
    while (limit.poll_timeout() > 0) {
        const Stream::Dropped dropped =
            stream_.drop_input(std::min(quiet, std::chrono::milliseconds(limit.poll_timeout())));
        unfinished_replies_ -= std::min(unfinished_replies_, dropped.line_ends);
        if (dropped.bytes > 0) last_input = Clock::now();
        if (quiet_now() && unfinished_replies_ == 0) {
            out_of_step_ = false;
            return;
        }
    }
    const bool quiet_seen = quiet_now();
    if (!quiet_seen)
        throw Error(status::VI_ERROR_IO, stream_.peer() + " is still sending after " +
                                             std::to_string(timeout_.count()) +
                                             " ms; a reply could not be told apart from an earlier one");
    // The owed reply did not come within a timeout after its own: it may never come, or it may
    // come as the next reply, which is checked.
    unfinished_replies_ = 0;
    out_of_step_ = false;
    reply_in_doubt_ = true;
}

void LineSession::check_reply_stands_alone() {
    reply_in_doubt_ = false;
    const Stream::Dropped more = stream_.drop_input(quiet_period());
    if (more.bytes == 0) return;
    // Two replies to one command: the first may have been the late one, so neither is trusted.
    out_of_step_ = true;
    unfinished_replies_ = more.line_ends > 0 ? 0 : 1;
    throw Error(status::VI_ERROR_IO, "a late reply from " + stream_.peer() +
                                         " could not be told apart from the reply to this command");
}

}  // namespace visa::builtin
