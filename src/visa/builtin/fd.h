/*
 * Holds at most one descriptor; a move leaves -1 behind, so just one object closes it.
 */
#pragma once
// An owned file descriptor, closed with its owner.

#include <unistd.h>

#include <utility>

namespace visa::builtin {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        // Setting -1 first makes a repeated reset harmless, where a second close could hit a
        // reused number.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

}  // namespace visa::builtin
