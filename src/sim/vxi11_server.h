#pragma once
// VXI-11 instruments (TCPIP0::127.0.0.1,port::inst0::INSTR), one or several on one port under
// their device names, as a LAN box serves inst0, inst1, ...; a link to any other device name is
// refused. The same port also answers the portmapper's GETPORT, so a client pointed at it as
// portmapper finds the instruments there.

#include "sim/response.h"
#include "sim/tcp_server.h"

#include <map>
#include <string>

namespace sim {

class Vxi11Server {
public:
    // Behaviours by device name (matched without regard to case), on `port`, or on one the system
    // picks when it is 0.
    explicit Vxi11Server(std::map<std::string, Behaviour> devices, std::uint16_t port = 0);
    // One instrument, as inst0.
    explicit Vxi11Server(Behaviour behaviour, std::uint16_t port = 0);

    std::uint16_t port() const { return server_.port(); }
    // The name of its first device on this port.
    std::string resource_name() const;
    void stop() { server_.stop(); }

private:
    void serve(Connection& connection) const;

    std::map<std::string, Behaviour> devices_;  // by upper-case name
    std::string first_device_;
    TcpServer server_;  // last: stops before the behaviours go
};

}  // namespace sim
