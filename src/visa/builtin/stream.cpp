/*
 * Buffers what arrives on a channel and cuts it into lines or counted blocks, turning channel
 * outcomes into Error with a VISA status. Reads are served from input_ first, and receive adds to
 * its end only when that is not enough. Bytes past the end of a line stay there for the next read.
 * A deadline is passed in by the caller and covers the whole operation, however many rounds it
 * takes. Once the channel is closed, reading and writing fail with VI_ERROR_INV_OBJECT.
 */
#include "visa/builtin/stream.h"

#include "visa/visa.h"

#include <array>

namespace visa::builtin {
namespace {

using Outcome = Channel::Result::Outcome;

constexpr std::size_t receive_chunk = 64 * 1024;

std::string in_time(const Deadline& deadline) {
    return " within " + std::to_string(deadline.timeout().count()) + " ms";
}

}  // namespace

Stream::Stream(Channel channel, std::string peer) : channel_(std::move(channel)), peer_(std::move(peer)) {}

void Stream::require_open() const {
    if (!channel_) throw Error(status::VI_ERROR_INV_OBJECT, "session to " + peer_ + " is closed");
}

void Stream::write_all(std::string_view bytes, const Deadline& deadline) {
    require_open();
    while (!bytes.empty()) {
        const Channel::Result sent = channel_.send(bytes, deadline);
        switch (sent.outcome) {
        // A send may take only part of the bytes; the rest goes out in the next round under the
        // same deadline.
        case Outcome::done: bytes.remove_prefix(sent.bytes); continue;
        case Outcome::timed_out:
            throw Error(status::VI_ERROR_TMO, "could not send to " + peer_ + in_time(deadline));
        case Outcome::lost: throw Error(status::VI_ERROR_CONN_LOST, peer_ + " closed the connection");
        case Outcome::failed:
            throw Error(status::VI_ERROR_IO, "sending to " + peer_ + " failed: " + sent.reason);
        case Outcome::broken: throw Error(status::VI_ERROR_SYSTEM_ERROR, sent.reason);
        }
    }
}

// Does not return: outcomes without a case of their own leave the switch and are thrown as a lost
// connection. The deadline is null when nothing was waited for, and the message then names no
// time.
void Stream::fail_receive(const Channel::Result& result, const Deadline* deadline) const {
    switch (result.outcome) {
    case Outcome::timed_out:
        throw Error(status::VI_ERROR_TMO, "no reply from " + peer_ + (deadline ? in_time(*deadline) : ""));
    case Outcome::failed:
        throw Error(status::VI_ERROR_IO, "reading from " + peer_ + " failed: " + result.reason);
    case Outcome::broken: throw Error(status::VI_ERROR_SYSTEM_ERROR, result.reason);
    case Outcome::lost:
    case Outcome::done: break;
    }
    throw Error(status::VI_ERROR_CONN_LOST, peer_ + " closed the connection");
}

void Stream::receive(const Deadline& deadline) {
    const std::size_t old_size = input_.size();
    input_.resize(old_size + receive_chunk);
    const Channel::Result got = channel_.receive(input_.data() + old_size, receive_chunk, deadline);
    // The buffer was grown to receive in place and is now cut to what came: 10 bytes held and 6
    // received leave 16. On failure it is back to the 10, so earlier input is kept.
    input_.resize(old_size + (got.outcome == Outcome::done ? got.bytes : 0));
    if (got.outcome != Outcome::done) fail_receive(got, &deadline);
}

// The view points into input_ and holds only until the buffer next changes. The bytes are not
// consumed, and if the deadline passes, those that came stay buffered.
std::string_view Stream::peek(std::size_t count, const Deadline& deadline) {
    require_open();
    while (input_.size() < count) receive(deadline);
    return std::string_view(input_).substr(0, count);
}

std::string Stream::read_exact(std::size_t count, const Deadline& deadline) {
    peek(count, deadline);
    std::string out = input_.substr(0, count);
    input_.erase(0, count);
    return out;
}

std::string Stream::read_line(std::size_t max_size, const Deadline& deadline) {
    require_open();
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t end = input_.find('\n', scanned);
        // The limit counts the LF. With a limit of 8, an LF at index 7 ends a line that fits; at
        // index 8 the line is too long, its first 8 bytes are dropped and an error is thrown.
        if (end != std::string::npos && end < max_size) {
            std::string line = input_.substr(0, end + 1);
            input_.erase(0, end + 1);
            return line;
        }
        if (end != std::string::npos || input_.size() >= max_size) {
            // Only what the limit covers goes: the rest of the line, and what follows it, stays.
            input_.erase(0, max_size);
            throw Error(status::VI_ERROR_IO, "reply from " + peer_ + " is longer than " +
                                                 std::to_string(max_size) + " bytes");
        }
        // What was searched holds no LF, so the next search starts at the new bytes.
        scanned = input_.size();
        receive(deadline);
    }
}

std::string Stream::read_line_tail(std::size_t keep, const Deadline& deadline) {
    require_open();
    for (;;) {
        const std::size_t end = input_.find('\n');
        if (end != std::string::npos) {
            // With keep 4, "abcdef\n" has its LF at 6, so the tail starts at 3 and is "def\n". A
            // shorter line is returned whole, and keep 0 gives an empty tail.
            const std::size_t from = end + 1 > keep ? end + 1 - keep : 0;
            std::string tail = input_.substr(from, end + 1 - from);
            input_.erase(0, end + 1);
            return tail;
        }
        // Without a line end, only the last bytes can still belong to the tail.
        if (input_.size() > keep) input_.erase(0, input_.size() - keep);
        receive(deadline);
    }
}

Stream::Dropped Stream::drop_waiting_input() {
    require_open();
    Dropped dropped{input_.size(), !input_.empty() && input_.back() != '\n'};
    input_.clear();
    std::array<char, 16 * 1024> scratch;
    // The limit of 4 MiB ends the loop even if the device never stops sending.
    while (dropped.bytes < receive_chunk * 64) {
        const Channel::Result got = channel_.receive_waiting(scratch.data(), scratch.size());
        if (got.outcome != Outcome::done) fail_receive(got, nullptr);
        // Done with no bytes means that nothing more is waiting, so mid_line tells whether the
        // last byte dropped was something other than LF.
        if (got.bytes == 0) return dropped;
        dropped.bytes += got.bytes;
        dropped.mid_line = scratch[got.bytes - 1] != '\n';
    }
    // Still talking: whatever comes next may continue what was dropped.
    dropped.mid_line = true;
    return dropped;
}

void Stream::put_back(std::string bytes) {
    if (bytes.empty()) return;
    // These bytes came before the ones now buffered, so they go in front.
    input_.insert(0, bytes);
}

void Stream::close() {
    // Unread input is discarded with the channel; a caller that still needs it has to take it
    // first, as LineSession::close does.
    channel_.close();
    input_.clear();
}

}  // namespace visa::builtin
