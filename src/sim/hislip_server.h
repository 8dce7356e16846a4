#pragma once
// A HiSLIP instrument (TCPIP0::127.0.0.1::hislip0,port::INSTR) in synchronized mode.

#include "sim/response.h"
#include "sim/tcp_server.h"

#include <atomic>
#include <string>

namespace sim {

class HislipServer {
public:
    // On `port`, or on one the system picks when it is 0.
    explicit HislipServer(Behaviour behaviour, std::uint16_t port = 0);

    std::uint16_t port() const { return server_.port(); }
    std::string resource_name() const;
    void stop() { server_.stop(); }

private:
    void serve(Connection& connection);
    void serve_synchronous(Connection& connection, std::string& input);
    void serve_asynchronous(Connection& connection, std::string& input);

    Behaviour behaviour_;
    std::atomic<std::uint16_t> next_session_id_{1};
    TcpServer server_;  // last: stops before the behaviour goes
};

}  // namespace sim
