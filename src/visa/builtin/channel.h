#pragma once
// The platform's byte channel to an instrument: a socket, or a serial line (a file descriptor on
// POSIX, a communications handle on Windows). It only moves bytes; what they mean, and the words
// of every failure, belong to Stream.

#include "visa/builtin/deadline.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace visa::builtin {

class Channel {
public:
    enum class Kind { socket, terminal };
    // A file descriptor, a SOCKET or a HANDLE; -1 for none on every platform.
    using Native = std::intptr_t;

    struct Result {
        enum class Outcome {
            done,       // `bytes` moved (0 from receive_waiting: nothing was waiting)
            timed_out,  // the deadline passed first
            lost,       // the other end went away
            failed,     // an I/O error, described by `reason`
            broken,     // waiting itself failed, described by `reason`
        };
        Result(Outcome outcome_, std::size_t bytes_ = 0, std::string reason_ = {})
            : outcome(outcome_), bytes(bytes_), reason(std::move(reason_)) {}

        Outcome outcome;
        std::size_t bytes;
        std::string reason;
    };

    Channel() = default;
    // Takes `native`, which must be set up for this class's waits (non-blocking on POSIX).
    Channel(Native native, Kind kind) : native_(native), kind_(kind) {}
    ~Channel() { close(); }
    Channel(Channel&& other) noexcept : native_(std::exchange(other.native_, -1)), kind_(other.kind_) {}
    Channel& operator=(Channel&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
            kind_ = other.kind_;
        }
        return *this;
    }

    // Sends some of `bytes`, once the channel takes any, before the deadline.
    Result send(std::string_view bytes, const Deadline& deadline);
    // Receives at most `size` bytes, once any arrive, before the deadline.
    Result receive(char* buffer, std::size_t size, const Deadline& deadline);
    // Receives what has arrived without waiting for more.
    Result receive_waiting(char* buffer, std::size_t size);
    void close();

    explicit operator bool() const { return native_ != -1; }
    Native native() const { return native_; }
    Kind kind() const { return kind_; }

private:
    Native native_ = -1;
    Kind kind_ = Kind::socket;
};

}  // namespace visa::builtin
