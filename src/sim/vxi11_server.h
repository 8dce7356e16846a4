#pragma once
// A VXI-11 instrument (TCPIP0::127.0.0.1,port::inst0::INSTR). The same port also answers the
// portmapper's GETPORT, so a client pointed at it as portmapper finds the instrument there.

#include "sim/response.h"
#include "sim/tcp_server.h"

#include <string>

namespace sim {

class Vxi11Server {
public:
    // On `port`, or on one the system picks when it is 0.
    explicit Vxi11Server(Behaviour behaviour, std::uint16_t port = 0);

    std::uint16_t port() const { return server_.port(); }
    std::string resource_name() const;
    void stop() { server_.stop(); }

private:
    void serve(Connection& connection) const;

    Behaviour behaviour_;
    TcpServer server_;  // last: stops before the behaviour goes
};

}  // namespace sim
