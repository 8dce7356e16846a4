/*
 * Moves bytes over sockets and serial ports, which need different waits. Sockets are polled and
 * then tried, like POSIX descriptors. A port has no poll here: its time limits are set before each
 * read or write, and a call that moves 0 bytes means that the limit ran out. Both kinds loop until
 * bytes move, an error comes or the deadline has passed.
 */
#include "visa/builtin/channel.h"

#include "visa/builtin/system_message.h"

#include <winsock2.h>
#include <windows.h>

#include <optional>

namespace visa::builtin {
namespace {

using Outcome = Channel::Result::Outcome;

SOCKET socket_of(Channel::Native native) { return static_cast<SOCKET>(native); }
HANDLE handle_of(Channel::Native native) { return reinterpret_cast<HANDLE>(native); }

// Takes a Winsock code; port errors come from GetLastError and go through port_failure instead.
Channel::Result socket_failure(int error) {
    switch (error) {
    case WSAECONNRESET: case WSAECONNABORTED: case WSAENOTCONN: case WSAESHUTDOWN: case WSAETIMEDOUT:
    case WSAEHOSTUNREACH: case WSAENETUNREACH: case WSAENETDOWN: case WSAENETRESET:
        return {Outcome::lost};
    default: return {Outcome::failed, 0, system_message(error)};
    }
}

// A serial port whose device went away (an unplugged adapter, a pseudo-terminal closed behind a
// port under wine) fails its reads and writes with one of these.
Channel::Result port_failure(DWORD error) {
    switch (error) {
    case ERROR_BAD_COMMAND: case ERROR_DEVICE_REMOVED: case ERROR_GEN_FAILURE: case ERROR_OPERATION_ABORTED:
    case ERROR_ACCESS_DENIED: case ERROR_DEV_NOT_EXIST: case ERROR_NOT_READY: case ERROR_BROKEN_PIPE:
    case ERROR_IO_DEVICE:
        return {Outcome::lost};
    default: return {Outcome::failed, 0, system_message(static_cast<int>(error))};
    }
}

// Waits for `events` on a socket; nothing when they came, else why not.
std::optional<Channel::Result> wait_for(SOCKET socket, short events, const Deadline& deadline) {
    WSAPOLLFD entry{socket, events, 0};
    const int ready = WSAPoll(&entry, 1, deadline.poll_timeout());
    // Errors and hang-ups count as ready too; the send or recv that follows reports them.
    if (ready > 0) return std::nullopt;
    if (ready == 0) return Channel::Result{Outcome::timed_out};
    return Channel::Result{Outcome::broken, 0, "WSAPoll: " + system_message(WSAGetLastError())};
}

// A port's reads and writes wait at most `wait_ms`; 0 reads what has arrived and returns.
bool set_port_timeouts(HANDLE port, DWORD wait_ms) {
    COMMTIMEOUTS timeouts{};
    // MAXDWORD here with both total read times at 0 makes ReadFile return at once with what is
    // buffered. Left at 0, the interval is not used and the total time alone bounds the read.
    if (wait_ms == 0) timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = wait_ms;
    // A total of 0 would mean no write limit at all and could block forever, so the shortest wait
    // is 1 ms.
    timeouts.WriteTotalTimeoutConstant = wait_ms > 0 ? wait_ms : 1;
    return SetCommTimeouts(port, &timeouts) != 0;
}

Channel::Result read_port(HANDLE port, char* buffer, DWORD size, DWORD wait_ms) {
    if (!set_port_timeouts(port, wait_ms)) return port_failure(GetLastError());
    DWORD got = 0;
    // Running out of time is no error for ReadFile: it succeeds with `got` at 0, which becomes
    // done with 0 bytes.
    if (!ReadFile(port, buffer, size, &got, nullptr)) return port_failure(GetLastError());
    return {Outcome::done, got};
}

// The first byte ends the wait, then whatever came with it is read too. (A read that waited for
// more would wait out its whole time: not every driver ends it at the first byte.)
Channel::Result receive_from_port(HANDLE port, char* buffer, std::size_t size, DWORD wait_ms) {
    // If "HELLO" has arrived and `size` is 100, this takes "H" and the second read takes the other
    // 4 bytes without waiting, 5 in all. `size` must be at least 1.
    Channel::Result first = read_port(port, buffer, 1, wait_ms);
    if (first.outcome != Outcome::done || first.bytes == 0 || size == 1) return first;
    Channel::Result rest = read_port(port, buffer + 1, static_cast<DWORD>(size - 1), 0);
    if (rest.outcome != Outcome::done) return rest;
    return {Outcome::done, 1 + rest.bytes};
}

}  // namespace

Channel::Result Channel::send(std::string_view bytes, const Deadline& deadline) {
    if (kind_ == Kind::terminal) {
        for (;;) {
            // poll_timeout() lies between 0 and 2^30, so the cast loses nothing.
            const DWORD wait_ms = static_cast<DWORD>(deadline.poll_timeout());
            if (!set_port_timeouts(handle_of(native_), wait_ms)) return port_failure(GetLastError());
            DWORD written = 0;
            if (!WriteFile(handle_of(native_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
                return port_failure(GetLastError());
            if (written > 0) return {Outcome::done, written};
            // Zero bytes with time left goes round again. Even a deadline already passed gets one
            // attempt, of 1 ms, before the timeout is reported.
            if (wait_ms == 0) return {Outcome::timed_out};
        }
    }
    for (;;) {
        if (auto not_ready = wait_for(socket_of(native_), POLLWRNORM, deadline)) return *not_ready;
        const int sent = ::send(socket_of(native_), bytes.data(), static_cast<int>(bytes.size()), 0);
        // May be fewer than asked; the caller sends the rest.
        if (sent >= 0) return {Outcome::done, static_cast<std::size_t>(sent)};
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return socket_failure(WSAGetLastError());
    }
}

Channel::Result Channel::receive(char* buffer, std::size_t size, const Deadline& deadline) {
    if (kind_ == Kind::terminal) {
        for (;;) {
            const DWORD wait_ms = static_cast<DWORD>(deadline.poll_timeout());
            // With wait_ms at 0 this still picks up bytes that have already arrived, so they win
            // over a timeout.
            Result got = receive_from_port(handle_of(native_), buffer, size, wait_ms);
            if (got.outcome != Outcome::done || got.bytes > 0) return got;
            if (wait_ms == 0) return {Outcome::timed_out};
        }
    }
    for (;;) {
        if (auto not_ready = wait_for(socket_of(native_), POLLRDNORM, deadline)) return *not_ready;
        const int got = ::recv(socket_of(native_), buffer, static_cast<int>(size), 0);
        if (got > 0) return {Outcome::done, static_cast<std::size_t>(got)};
        // recv gives 0 when the other end closed in order, and also for a `size` of 0, which must
        // therefore not be passed.
        if (got == 0) return {Outcome::lost};
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return socket_failure(WSAGetLastError());
    }
}

Channel::Result Channel::receive_waiting(char* buffer, std::size_t size) {
    // A port with nothing waiting gives done with 0 bytes, just as the socket branch does for
    // WSAEWOULDBLOCK.
    if (kind_ == Kind::terminal) return read_port(handle_of(native_), buffer, static_cast<DWORD>(size), 0);
    // Returns at once only because the socket is non-blocking.
    const int got = ::recv(socket_of(native_), buffer, static_cast<int>(size), 0);
    if (got > 0) return {Outcome::done, static_cast<std::size_t>(got)};
    if (got == 0) return {Outcome::lost};
    if (WSAGetLastError() == WSAEWOULDBLOCK) return {Outcome::done, 0};
    return socket_failure(WSAGetLastError());
}

void Channel::close() {
    if (native_ == -1) return;
    // Cleared first so that a repeated close() does nothing. -1 is also the value of
    // INVALID_SOCKET and INVALID_HANDLE_VALUE.
    const Native native = std::exchange(native_, -1);
    // Sockets and handles each need their own closing call.
    if (kind_ == Kind::socket)
        ::closesocket(socket_of(native));
    else
        CloseHandle(handle_of(native));
}

}  // namespace visa::builtin
