/*
 * Makes TCP connections with Winsock: starts the library, resolves the host, then tries each
 * address until one connects and wraps that socket in a Stream. Each connect is non-blocking and
 * is completed by a select bounded by the deadline. An address that fails leaves its error in
 * last_error for the final exception, while a timeout is thrown at once.
 */
#include "visa/builtin/stream.h"

#include "visa/builtin/system_message.h"
#include "visa/visa.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

namespace visa::builtin {
namespace {

// Winsock is started once for the process and left running: sessions on threads that outlive
// main may still close their sockets.
void start_winsock() {
    // Initialising a local static runs WSAStartup once even when several threads connect together,
    // and keeps its result, so after a failed start each later call throws the same error.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw Error(status::VI_ERROR_SYSTEM_ERROR, "WSAStartup: " + system_message(started));
}

// Connect's end, before the deadline: 0 once connected, else the socket's error.
int finish_connect(SOCKET socket, const std::string& peer, const Deadline& deadline) {
    // Winsock reports a failed connect in the exception set and not in the writable one, so both
    // are watched; with the writable set alone, a refused connection would look like a timeout.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int wait_ms = deadline.poll_timeout();
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    // Winsock ignores the first argument.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0)
        throw Error(status::VI_ERROR_TMO, "could not connect to " + peer + " within " +
                                              std::to_string(deadline.timeout().count()) + " ms");
    if (ready < 0) throw Error(status::VI_ERROR_SYSTEM_ERROR, "select: " + system_message(WSAGetLastError()));
    int error = 0;
    int length = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return FD_ISSET(socket, &failed) && error == 0 ? WSAECONNREFUSED : error;
}

}  // namespace

Stream connect_tcp(const std::string& host, std::uint16_t port, const Deadline& deadline) {
    start_winsock();
    const std::string peer = tcp_peer(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // On Windows getaddrinfo returns Winsock error codes, so system_message can word them.
    if (resolved != 0)
        throw Error(status::VI_ERROR_RSRC_NFOUND, "cannot resolve " + host + ": " + system_message(resolved));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    int last_error = 0;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        // Not inherited: a program the agent starts must not keep an instrument's connection.
        const SOCKET socket = WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (socket == INVALID_SOCKET) {
            last_error = WSAGetLastError();
            continue;
        }
        Channel channel(static_cast<Channel::Native>(socket), Channel::Kind::socket);
        u_long non_blocking = 1;
        if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
            last_error = WSAGetLastError();
            continue;
        }
        if (::connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
            // WSAEWOULDBLOCK means the connect is under way; other errors rule out this address.
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                last_error = WSAGetLastError();
                continue;
            }
            // A timeout leaves through an exception here, so later addresses are tried only after
            // a real connect error.
            last_error = finish_connect(socket, peer, deadline);
            if (last_error != 0) continue;
        }
        // Commands and replies are small; do not let them wait for more to send.
        const BOOL on = TRUE;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return Stream(std::move(channel), peer);
    }
    throw Error(status::VI_ERROR_RSRC_NFOUND, "cannot connect to " + peer + ": " + system_message(last_error));
}

}  // namespace visa::builtin
