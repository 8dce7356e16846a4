#pragma once
// A byte stream to an instrument, over a socket or a serial line, where every wait is bounded
// by a deadline. Bytes that arrive beyond what a read asked for stay buffered for the next read,
// so a message cut short by a timeout leaves the stream in step.

#include "visa/builtin/deadline.h"
#include "visa/builtin/channel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace visa::builtin {

class Stream {
public:
    // `peer` names the other end in error descriptions.
    Stream(Channel channel, std::string peer);

    void write_all(std::string_view bytes, const Deadline& deadline);
    // The next `count` bytes, left unread; valid until the next call.
    std::string_view peek(std::size_t count, const Deadline& deadline);
    std::string read_exact(std::size_t count, const Deadline& deadline);
    // Up to and including the first LF. Fails when `max_size` bytes come without one; those
    // bytes are gone, the rest of that line is still to be read.
    std::string read_line(std::size_t max_size, const Deadline& deadline);
    // Reads through the next LF, of any length, and returns at most its last `keep` bytes.
    std::string read_line_tail(std::size_t keep, const Deadline& deadline);
    struct Dropped {
        std::size_t bytes;
        bool mid_line;  // the last byte dropped was not a line end
    };
    // Drops what was received but not read, and what can be read without waiting. At most a few
    // MB a call, so that an instrument that never stops talking cannot hold the caller here.
    Dropped drop_waiting_input();
    // Puts `bytes` before what was received and not read yet, as if they had just come first.
    void put_back(std::string bytes);
    // What was received and not read yet, gone from the stream.
    std::string take_input() { return std::exchange(input_, {}); }
    void close();

    bool is_open() const { return static_cast<bool>(channel_); }
    const Channel& channel() const { return channel_; }
    const std::string& peer() const { return peer_; }

private:
    void require_open() const;
    // Appends to input_ what arrives before the deadline.
    void receive(const Deadline& deadline);
    // The error of a receive that moved nothing; `deadline` is the one it waited for, if any.
    [[noreturn]] void fail_receive(const Channel::Result& result, const Deadline* deadline) const;

    Channel channel_;
    std::string peer_;
    std::string input_;  // received, not yet read
};

// A TCP connection to host:port, made before the deadline.
Stream connect_tcp(const std::string& host, std::uint16_t port, const Deadline& deadline);
// host:port as error descriptions name it, an IPv6 host in brackets.
inline std::string tcp_peer(const std::string& host, std::uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace visa::builtin
