#include "visa/builtin/stream.h"

#include "visa/visa.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace visa::builtin {
namespace {

constexpr std::size_t receive_chunk = 64 * 1024;

std::string system_message(int error) { return std::strerror(error); }

std::string in_time(const Deadline& deadline) {
    return " within " + std::to_string(deadline.timeout().count()) + " ms";
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, deadline.poll_timeout());
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw Error(status::VI_ERROR_SYSTEM_ERROR, "poll: " + system_message(errno));
    }
}

}  // namespace

Stream::Stream(Fd fd, Kind kind, std::string peer)
    : fd_(std::move(fd)), kind_(kind), peer_(std::move(peer)) {}

bool Stream::connection_lost(int error) const {
    // A serial line whose device went away (an unplugged adapter, a closed pseudo-terminal)
    // fails with EIO, ENODEV or ENXIO.
    switch (error) {
    case EPIPE: case ECONNRESET: case ECONNABORTED: case ENOTCONN: case ETIMEDOUT:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case ENODEV: case ENXIO:
        return true;
    case EIO: return kind_ == Kind::terminal;
    default: return false;
    }
}

void Stream::require_open() const {
    if (!fd_) throw Error(status::VI_ERROR_INV_OBJECT, "session to " + peer_ + " is closed");
}

void Stream::write_all(std::string_view bytes, const Deadline& deadline) {
    require_open();
    while (!bytes.empty()) {
        if (!wait_for(fd_.get(), POLLOUT, deadline))
            throw Error(status::VI_ERROR_TMO, "could not send to " + peer_ + in_time(deadline));
        // A socket send must not raise SIGPIPE when the instrument has gone.
        const ssize_t sent = kind_ == Kind::socket
                                 ? ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd_.get(), bytes.data(), bytes.size());
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            if (connection_lost(errno))
                throw Error(status::VI_ERROR_CONN_LOST, peer_ + " closed the connection");
            throw Error(status::VI_ERROR_IO, "sending to " + peer_ + " failed: " + system_message(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void Stream::receive(const Deadline& deadline) {
    for (;;) {
        if (!wait_for(fd_.get(), POLLIN, deadline))
            throw Error(status::VI_ERROR_TMO, "no reply from " + peer_ + in_time(deadline));
        const std::size_t old_size = input_.size();
        input_.resize(old_size + receive_chunk);
        const ssize_t got = ::read(fd_.get(), input_.data() + old_size, receive_chunk);
        const int error = errno;
        input_.resize(old_size + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got > 0) return;
        if (got < 0 && (error == EAGAIN || error == EINTR)) continue;
        if (got == 0 || connection_lost(error))
            throw Error(status::VI_ERROR_CONN_LOST, peer_ + " closed the connection");
        throw Error(status::VI_ERROR_IO, "reading from " + peer_ + " failed: " + system_message(error));
    }
}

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
        scanned = input_.size();
        receive(deadline);
    }
}

std::string Stream::read_line_tail(std::size_t keep, const Deadline& deadline) {
    require_open();
    for (;;) {
        const std::size_t end = input_.find('\n');
        if (end != std::string::npos) {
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
    while (dropped.bytes < receive_chunk * 64) {
        const ssize_t got = ::read(fd_.get(), scratch.data(), scratch.size());
        const int error = errno;
        if (got > 0) {
            dropped.bytes += static_cast<std::size_t>(got);
            dropped.mid_line = scratch[static_cast<std::size_t>(got) - 1] != '\n';
            continue;
        }
        if (got < 0 && error == EINTR) continue;
        // A raw serial line without a minimum read count says "nothing more" with 0.
        if ((got < 0 && error == EAGAIN) || (got == 0 && kind_ == Kind::terminal)) return dropped;
        if (got == 0 || connection_lost(error))
            throw Error(status::VI_ERROR_CONN_LOST, peer_ + " closed the connection");
        throw Error(status::VI_ERROR_IO, "reading from " + peer_ + " failed: " + system_message(error));
    }
    // Still talking: whatever comes next may continue what was dropped.
    dropped.mid_line = true;
    return dropped;
}

void Stream::put_back(std::string bytes) {
    if (bytes.empty()) return;
    input_.insert(0, bytes);
}

void Stream::close() {
    fd_.reset();
    input_.clear();
}

Stream connect_tcp(const std::string& host, std::uint16_t port, const Deadline& deadline) {
    const std::string peer =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
        throw Error(status::VI_ERROR_RSRC_NFOUND,
                    "cannot resolve " + host + ": " + ::gai_strerror(resolved));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    int last_error = 0;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        Fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address->ai_protocol));
        if (!fd) {
            last_error = errno;
            continue;
        }
        if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last_error = errno;
                continue;
            }
            if (!wait_for(fd.get(), POLLOUT, deadline))
                throw Error(status::VI_ERROR_TMO, "could not connect to " + peer + in_time(deadline));
            socklen_t length = sizeof last_error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &last_error, &length);
            if (last_error != 0) continue;
        }
        // Commands and replies are small; do not let them wait for more to send.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return Stream(std::move(fd), Stream::Kind::socket, peer);
    }
    throw Error(status::VI_ERROR_RSRC_NFOUND,
                "cannot connect to " + peer + ": " + system_message(last_error));
}

}  // namespace visa::builtin
