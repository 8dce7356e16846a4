/*
 * Listens on the loopback address and gives each accepted connection a thread of its own that runs
 * the handler. The acceptor thread waits for a client or the stop signal, and it clears out
 * finished workers before adding a new one. Workers and acceptor share one StopSignal, which is
 * how stop reaches them all. The handler can run on several threads at once, so whatever it
 * touches has to allow that.
 */
#include "sim/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace sim {

TcpServer::TcpServer(Handler handler, std::uint16_t port)
    : handler_(std::move(handler)),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (!listener_) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A fixed port must be free again right after a restart, despite the last run's connections.
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof address;
    // getsockname overwrites `address` with what was really bound, so a request for port 0 ends
    // with the chosen port in port_.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "listen on 127.0.0.1:" + std::to_string(port));
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and port_ is set. If a step above throws, there is
    // no thread to join.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the workers because it is the thread that changes workers_.
// Afterwards the list can be walked without a lock. A repeated call returns at once, since the
// acceptor is no longer joinable.
void TcpServer::stop() {
    if (!acceptor_.joinable()) return;
    stop_.trigger();
    acceptor_.join();
    listener_.reset();
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
}

void TcpServer::accept_loop() {
    while (stop_.wait(listener_.get(), POLLIN, std::chrono::milliseconds(-1)) == StopSignal::Wake::ready) {
        // Finished threads are collected when the next client arrives, so the last ones stay in
        // the list until then or until stop.
        reap_workers();
        visa::builtin::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // The client may be gone between the wait and the accept. The listener is non-blocking, so
        // accept then fails instead of hanging, and the loop waits again.
        if (!client) continue;
        // Turns off the delay that would merge small writes, so a reply sent in pieces leaves
        // piece by piece.
        const int on = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Shared between the thread and its list entry, so the thread does not have to point into
        // workers_, which changes while it runs.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, done, fd = std::move(client)]() mutable {
                                Connection connection(std::move(fd), Connection::Kind::socket, stop_);
                                // An exception that left the thread function would end the whole
                                // process.
                                try {
                                    handler_(connection);
                                } catch (const std::exception&) {
                                    // A client that breaks the protocol loses its connection.
                                }
                                *done = true;
                            }),
                            done});
    }
}

void TcpServer::reap_workers() {
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        if (*worker->done) {
            // A thread must be joined before its object is destroyed. The flag is set after the
            // handler has ended, so this join does not wait for a client.
            worker->thread.join();
            worker = workers_.erase(worker);
        } else {
            ++worker;
        }
    }
}

}  // namespace sim
