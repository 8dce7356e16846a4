#pragma once
// A TCP server on a loopback port: one thread accepts, one thread serves each connection, and
// stop() ends them all.

#include "sim/connection.h"
#include "sim/stop_signal.h"
#include "visa/builtin/fd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace sim {

class TcpServer {
public:
    // Serves one connection until it returns; it must return soon after the stop.
    using Handler = std::function<void(Connection&)>;

    // Listening when constructed, on `port`, or on one the system picks when it is 0.
    explicit TcpServer(Handler handler, std::uint16_t port = 0);
    ~TcpServer() { stop(); }
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes the listener and every connection and waits for their threads; idempotent.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_loop();
    // Joins the threads of connections that have ended.
    void reap_workers();

    Handler handler_;
    StopSignal stop_;
    visa::builtin::Fd listener_;
    std::uint16_t port_ = 0;
    std::list<Worker> workers_;  // only the accepting thread touches it until stop() joins that
    std::thread acceptor_;
};

}  // namespace sim
