#pragma once
// Instruments whose messages are lines: a raw socket server (TCPIP0::127.0.0.1::port::SOCKET)
// and the loop it shares with the pseudo-terminal instrument.

#include "sim/connection.h"
#include "sim/response.h"
#include "sim/tcp_server.h"

#include <string>

namespace sim {

// Reads LF-ended lines (a CR before the LF is dropped), answers each with `behaviour`, until
// the peer hangs up, a response drops the line, or the server stops.
void serve_lines(Connection& connection, const Behaviour& behaviour);

class SocketServer {
public:
    // On `port`, or on one the system picks when it is 0.
    explicit SocketServer(Behaviour behaviour, std::uint16_t port = 0);

    std::uint16_t port() const { return server_.port(); }
    std::string resource_name() const;
    void stop() { server_.stop(); }

private:
    Behaviour behaviour_;
    TcpServer server_;  // last: stops before the behaviour goes
};

}  // namespace sim
