/*
 * Opens a pseudo-terminal pair, switches it to raw mode and answers lines on the master side from
 * one background thread. The thread runs serve_lines over master_ until the stop signal fires or
 * the connection ends. The slave side stays open here too, which also lets line_speed read the
 * settings a client has made.
 */
#include "sim/pty_instrument.h"

#include "sim/line_server.h"

#include <fcntl.h>
#include <pty.h>

#include <cerrno>
#include <system_error>

namespace sim {

PtyInstrument::PtyInstrument(Behaviour behaviour, std::optional<speed_t> only_at)
    : behaviour_(std::move(behaviour)) {
    // The wrapper takes over the original behaviour and asks for the line speed as each message is
    // answered, so a client may change speed between messages. At another speed it returns an
    // empty Response, which means silence. It captures `this`, so the object has to stay at its
    // address.
    if (only_at) {
        behaviour_ = [this, heard = std::move(behaviour_), speed = *only_at](const std::string& message) {
            return line_speed() == speed ? heard(message) : Response{};
        };
    }
    int master = -1;
    int slave = -1;
    char path[256] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    visa::builtin::Fd master_fd(master);
    slave_ = visa::builtin::Fd(slave);
    device_path_ = path;
    // Raw from the start, so nothing the client sends echoes back before it sets the line up.
    termios settings{};
    ::tcgetattr(slave, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(slave, TCSANOW, &settings);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    master_ = std::make_unique<Connection>(std::move(master_fd), Connection::Kind::terminal, stop_);
    // Started last, because the thread uses master_, behaviour_ and, through line_speed, slave_.
    thread_ = std::thread([this] { serve_lines(*master_, behaviour_); });
}

// Terminal settings belong to the device and not to a descriptor, so this descriptor shows what a
// client set through its own.
speed_t PtyInstrument::line_speed() const {
    termios settings{};
    ::tcgetattr(slave_.get(), &settings);
    return ::cfgetispeed(&settings);
}

void PtyInstrument::stop() {
    // Once joined, the thread is no longer joinable, so the destructor may call this again after
    // an explicit stop.
    if (!thread_.joinable()) return;
    stop_.trigger();
    thread_.join();
}

}  // namespace sim
