#pragma once
// A portmapper that knows one service: the VXI-11 core channel of one simulated instrument, so a
// client that asks the portmapper (TCPIP0::127.0.0.1::inst0::INSTR) finds it.

#include "sim/tcp_server.h"

#include <cstdint>

namespace sim {

class PortmapperServer {
public:
    // On `port`, or on one the system picks when it is 0; GETPORT for VXI-11 over TCP answers
    // `vxi11_port`, anything else 0 (not registered).
    PortmapperServer(std::uint16_t vxi11_port, std::uint16_t port);

    std::uint16_t port() const { return server_.port(); }

private:
    void serve(Connection& connection) const;

    std::uint16_t vxi11_port_;
    TcpServer server_;  // last: stops before the rest goes
};

}  // namespace sim
