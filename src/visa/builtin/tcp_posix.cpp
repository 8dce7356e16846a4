/*
 * Resolves a host and tries its addresses in the order the resolver gave them, returning a Stream
 * over the first that connects. Sockets are non-blocking, so a connect is started and then waited
 * for with poll under the caller's deadline. A failed address leaves its error in last_error and
 * the loop moves on; the last such error words the final exception.
 */
#include "visa/builtin/stream.h"

#include "visa/builtin/system_message.h"
#include "visa/visa.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace visa::builtin {

Stream connect_tcp(const std::string& host, std::uint16_t port, const Deadline& deadline) {
    const std::string peer = tcp_peer(host, port);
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
        Channel channel(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                 address->ai_protocol),
                        Channel::Kind::socket);
        const int fd = static_cast<int>(channel.native());
        if (!channel) {
            last_error = errno;
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect; other errors rule out
            // this address.
            if (errno != EINPROGRESS) {
                last_error = errno;
                continue;
            }
            // The timeout is asked for again on each pass, so a wait broken by a signal resumes
            // under the same deadline.
            for (;;) {
                pollfd entry{fd, POLLOUT, 0};
                const int ready = ::poll(&entry, 1, deadline.poll_timeout());
                if (ready > 0) break;
                // The deadline is shared by all addresses, so running out of time ends the whole
                // attempt instead of trying the next one.
                if (ready == 0)
                    throw Error(status::VI_ERROR_TMO, "could not connect to " + peer + " within " +
                                                          std::to_string(deadline.timeout().count()) + " ms");
                if (errno != EINTR) throw Error(status::VI_ERROR_SYSTEM_ERROR, "poll: " + system_message(errno));
            }
            // A writable socket has finished connecting but may have failed; SO_ERROR tells which.
            socklen_t length = sizeof last_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &last_error, &length);
            if (last_error != 0) continue;
        }
        // Commands and replies are small; do not let them wait for more to send.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return Stream(std::move(channel), peer);
    }
    throw Error(status::VI_ERROR_RSRC_NFOUND,
                "cannot connect to " + peer + ": " + system_message(last_error));
}

}  // namespace visa::builtin
