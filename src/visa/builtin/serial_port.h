#pragma once
// The platform's serial ports: which there are, and opening one as a raw line, 8N1 at 9600 baud
// without flow control (the usual defaults of instrument I/O libraries). Resource names map to
// them through parse_serial_name (names.h).

#include "visa/builtin/channel.h"
#include "visa/builtin/line_state.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace visa::builtin {

// The resource names of the ports that have hardware behind them, sorted. POSIX looks in the
// sysfs tty class under `sysfs_root` and names the nodes under `dev_root`; Windows lists the
// ports the system has (HARDWARE\DEVICEMAP\SERIALCOMM).
std::vector<std::string> list_serial_ports(const std::filesystem::path& sysfs_root,
                                           const std::filesystem::path& dev_root);

struct SerialPort {
    Channel channel;
    // The state of the line behind the port, shared by every session on it.
    std::shared_ptr<SharedLine> line;
};
// Opens `device` (what parse_serial_name gives) as a raw line.
SerialPort open_serial_port(const std::string& device);
void set_serial_speed(const Channel& channel, std::uint32_t baud_rate, const std::string& device);

}  // namespace visa::builtin
