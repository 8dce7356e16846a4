/*
 * Moves bytes over one non-blocking descriptor, waiting for readiness and the stop signal together
 * before each read or write. Both loops wait again when the call could not proceed after all, and
 * end once the descriptor has been reset by hang_up.
 */
#include "sim/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace sim {

Connection::Connection(visa::builtin::Fd fd, Kind kind, const StopSignal& stop)
    : fd_(std::move(fd)), kind_(kind), stop_(stop) {}

bool Connection::receive(std::string& input) {
    char buffer[64 * 1024];
    while (fd_) {
        if (stop_.wait(fd_.get(), POLLIN, std::chrono::milliseconds(-1)) != StopSignal::Wake::ready)
            return false;
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got > 0) {
            input.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
        // Zero bytes means the peer has closed. errno is looked at only after a negative result,
        // when it is meaningful.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
    return false;
}

bool Connection::send(std::string_view bytes) {
    while (fd_ && !bytes.empty()) {
        if (stop_.wait(fd_.get(), POLLOUT, std::chrono::milliseconds(-1)) != StopSignal::Wake::ready)
            return false;
        // A client that has gone must not take the server down with SIGPIPE.
        const ssize_t sent = kind_ == Kind::socket
                                 ? ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd_.get(), bytes.data(), bytes.size());
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        // The kernel may take only part of the bytes; the next round sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
}

}  // namespace sim
