#pragma once
// LAN instruments: VXI-11 and HiSLIP (::INSTR) and raw sockets (::SOCKET). They cannot be
// discovered by listing anything local, so they come from the resources file.

#include "visa/builtin/transport.h"

#include <chrono>
#include <cstdint>

namespace visa::builtin {

class LanTransport : public Transport {
public:
    LanTransport(std::chrono::milliseconds timeout, std::uint16_t portmapper_port)
        : timeout_(timeout), portmapper_port_(portmapper_port) {}

    std::vector<std::string> list() const override { return {}; }
    std::unique_ptr<Session> open(std::string_view resource_name,
                                  std::optional<std::uint32_t> baud_rate) const override;

private:
    std::chrono::milliseconds timeout_;
    std::uint16_t portmapper_port_;
};

}  // namespace visa::builtin
