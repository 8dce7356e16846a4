/*
 * Runs a mosquitto process for a test and keeps one port number for it through kills and restarts.
 * The constructor picks the port once; start() writes the configuration, spawns the process and
 * polls until a connection succeeds. kill() ends the process and then binds the port without
 * listening, and start() gives that binding up before the next broker needs it. `pid` and
 * `port_holder` carry this state, with -1 meaning there is none.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// Only a completed TCP connect counts. The connection is closed at once, without a byte of MQTT. A
// port that is bound but not listening refuses, so it does not pass for a running broker.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one. The
// socket is closed before returning, so the port is not reserved for the caller.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Broker::Broker(std::string extra_config, std::string leading_config)
    : extra_config(std::move(extra_config)), leading_config(std::move(leading_config)), port_(free_loopback_port()) {
    // If this throws, the destructor does not run; start() therefore ends the process itself
    // before it reports a failed wait.
    start();
}

Broker::~Broker() {
    end_process();
    release_port();
}

void Broker::start() {
    // The new broker could not bind the port while the holder has it. On the first start there is
    // no holder and this does nothing.
    release_port();
    const auto config = dir / "mosquitto.conf";
    // `leading_config` runs straight into the listener line, so it must bring its own final
    // newline; `extra_config` gets one added.
    write_file(config, leading_config + "listener " + std::to_string(port_) + " 127.0.0.1\n"
                       "allow_anonymous true\n"
                       "set_tcp_nodelay true\n"
                       "persistence false\n"
                       "log_dest stderr\n"
                       "log_type all\n" +
                           extra_config + "\n");
    const std::string log_path = (dir / "mosquitto.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened for appending, so after a restart the log holds the output of earlier runs as well.
    // Standard error is duplicated from standard output and must come second.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string program = "/usr/sbin/mosquitto";
    std::string flag = "-c";
    std::string config_path = config.string();
    char* argv[] = {program.data(), flag.data(), config_path.data(), nullptr};
    // posix_spawn returns the error number itself instead of setting errno.
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));

    // Generous: a starved machine can take many seconds to bring a new process up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepts_connections(port_)) {
        int status = 0;
        // A broker that exits early, for instance over a bad option, is noticed here at once
        // instead of after the full wait. Its log goes into the exception text.
        if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            end_process();
            throw std::runtime_error("mosquitto did not accept connections on port " + std::to_string(port_) +
                                     "; its log:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Broker::kill() {
    // end_process waits until the process is gone, and with it the listening socket; only then can
    // hold_port bind the port.
    end_process();
    hold_port();
}

void Broker::end_process() {
    // The check matters beyond saving work: kill() with -1 would signal every process the user may
    // signal. Resetting `pid` below makes a second call harmless.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A port chosen by free_loopback_port skips a bound one; connecting to it is still refused.
void Broker::hold_port() {
    if (port_holder >= 0) return;
    port_holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The killed broker's connections may linger in TIME_WAIT on this port.
    ::setsockopt(port_holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Holding the port is a best effort: if the bind fails, the socket is closed again and the
    // broker just stays down without a reservation.
    if (::bind(port_holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) release_port();
}

void Broker::release_port() {
    if (port_holder < 0) return;
    ::close(port_holder);
    port_holder = -1;
}

// start() calls this while it builds an error message, so an unreadable log gives a placeholder
// instead of a second exception.
std::string Broker::log() const {
    try {
        return read_file(dir / "mosquitto.log");
    } catch (const std::exception&) {
        return "(no log)";
    }
}
