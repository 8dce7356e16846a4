/*
 * Moves bytes over non-blocking descriptors with poll, read and write. send and receive wait for
 * readiness, try once, and go back to waiting when the try moved nothing, all against the caller's
 * one deadline; receive_waiting skips the wait. Errors are sorted into a lost connection or a
 * described failure.
 */
#include "visa/builtin/channel.h"

#include "visa/builtin/system_message.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace visa::builtin {
namespace {

using Outcome = Channel::Result::Outcome;

int fd_of(Channel::Native native) { return static_cast<int>(native); }

// A serial line whose device went away (an unplugged adapter, a closed pseudo-terminal) fails
// with EIO, ENODEV or ENXIO.
bool connection_lost(int error, Channel::Kind kind) {
    switch (error) {
    case EPIPE: case ECONNRESET: case ECONNABORTED: case ENOTCONN: case ETIMEDOUT:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case ENODEV: case ENXIO:
        return true;
    // On a socket EIO stays an ordinary failure with its message.
    case EIO: return kind == Channel::Kind::terminal;
    default: return false;
    }
}

Channel::Result failure(int error, Channel::Kind kind) {
    if (connection_lost(error, kind)) return {Outcome::lost};
    return {Outcome::failed, 0, system_message(error)};
}

// Waits for `events`; nothing when they came, else why not.
std::optional<Channel::Result> wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // The time left is worked out anew on each pass, so signals that interrupt poll do not
        // extend the deadline.
        const int ready = ::poll(&entry, 1, deadline.poll_timeout());
        // poll also reports errors and hang-ups this way; the read or write that follows finds out
        // which.
        if (ready > 0) return std::nullopt;
        if (ready == 0) return Channel::Result{Outcome::timed_out};
        if (errno != EINTR) return Channel::Result{Outcome::broken, 0, "poll: " + system_message(errno)};
    }
}

}  // namespace

Channel::Result Channel::send(std::string_view bytes, const Deadline& deadline) {
    for (;;) {
        if (auto not_ready = wait_for(fd_of(native_), POLLOUT, deadline)) return *not_ready;
        // A socket send must not raise SIGPIPE when the instrument has gone.
        const ssize_t sent = kind_ == Kind::socket
                                 ? ::send(fd_of(native_), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd_of(native_), bytes.data(), bytes.size());
        // May be fewer than asked: if 60 of 100 bytes are taken the result is 60, and the caller
        // must send the other 40.
        if (sent >= 0) return {Outcome::done, static_cast<std::size_t>(sent)};
        // Readiness can be gone again by the time of the call, so wait once more.
        if (errno == EAGAIN || errno == EINTR) continue;
        return failure(errno, kind_);
    }
}

Channel::Result Channel::receive(char* buffer, std::size_t size, const Deadline& deadline) {
    for (;;) {
        if (auto not_ready = wait_for(fd_of(native_), POLLIN, deadline)) return *not_ready;
        const ssize_t got = ::read(fd_of(native_), buffer, size);
        if (got > 0) return {Outcome::done, static_cast<std::size_t>(got)};
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // After poll reported input, 0 bytes means the end of the stream. `size` must be above 0,
        // as an empty read would look the same.
        if (got == 0) return {Outcome::lost};
        return failure(errno, kind_);
    }
}

Channel::Result Channel::receive_waiting(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_of(native_), buffer, size);
        if (got > 0) return {Outcome::done, static_cast<std::size_t>(got)};
        if (got < 0 && errno == EINTR) continue;
        // A raw serial line without a minimum read count says "nothing more" with 0.
        if ((got < 0 && errno == EAGAIN) || (got == 0 && kind_ == Kind::terminal)) return {Outcome::done, 0};
        // Only a socket gets here: its 0 means that the other end closed.
        if (got == 0) return {Outcome::lost};
        return failure(errno, kind_);
    }
}

void Channel::close() {
    // The member becomes -1 before the close, so a second close() does nothing.
    if (native_ != -1) ::close(fd_of(std::exchange(native_, -1)));
}

}  // namespace visa::builtin
