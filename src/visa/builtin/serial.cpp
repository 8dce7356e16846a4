/*
 * Turns an ASRL resource name into a line session: the name is parsed to a device, the device is
 * opened and set up, and its channel and shared line state go into the session.
 */
#include "visa/builtin/serial.h"

#include "visa/builtin/names.h"
#include "visa/builtin/serial_port.h"

#include <utility>

namespace visa::builtin {
namespace {

class SerialSession : public LineSession {
public:
    using LineSession::LineSession;

    void set_baud_rate(std::uint32_t baud_rate) { set_serial_speed(stream_.channel(), baud_rate, stream_.peer()); }
};

}  // namespace

SerialTransport::SerialTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
                                 std::chrono::milliseconds timeout)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)), timeout_(timeout) {}

std::vector<std::string> SerialTransport::list() const { return list_serial_ports(sysfs_root_, dev_root_); }

std::unique_ptr<Session> SerialTransport::open(std::string_view resource_name,
                                               std::optional<std::uint32_t> baud_rate) const {
    const std::string device = parse_serial_name(resource_name);
    SerialPort port = open_serial_port(device);
    auto session = std::make_unique<SerialSession>(Stream(std::move(port.channel), device), timeout_,
                                                   std::move(port.line));
    // Without a rate the port keeps the 9600 baud that open_serial_port has just set. A rate that
    // is refused throws here, and the session's destructor closes the port on the way out.
    if (baud_rate) session->set_baud_rate(*baud_rate);
    return session;
}

}  // namespace visa::builtin
