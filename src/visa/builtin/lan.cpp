#include "visa/builtin/lan.h"

#include "visa/builtin/hislip.h"
#include "visa/builtin/names.h"
#include "visa/builtin/vxi11.h"

namespace visa::builtin {

std::unique_ptr<Session> LanTransport::open(std::string_view resource_name,
                                            std::optional<std::uint32_t> baud_rate) const {
    const LanAddress address = parse_lan_name(resource_name);
    // Refused before connecting: a speed could never be set on what the connection reaches.
    refuse_baud_rate(baud_rate);
    switch (address.protocol) {
    case LanAddress::Protocol::vxi11: return open_vxi11(address, timeout_, portmapper_port_);
    case LanAddress::Protocol::hislip: return open_hislip(address, timeout_);
    case LanAddress::Protocol::socket:
        // Raw socket replies end at LF.
        return std::make_unique<LineSession>(connect_tcp(address.host, *address.port, Deadline(timeout_)),
                                             timeout_);
    }
    throw Error(status::VI_ERROR_INV_RSRC_NAME, std::string(resource_name));
}

}  // namespace visa::builtin
