#pragma once
// Serial ports: ASRL/dev/ttyUSB0::INSTR on POSIX, ASRL3::INSTR (COM3) on Windows. 9600 baud 8N1
// without flow control until a baud rate is set; replies end at LF.

#include "visa/builtin/transport.h"

#include <chrono>
#include <filesystem>

namespace visa::builtin {

class SerialTransport : public Transport {
public:
    // The roots are where POSIX discovers its ports (see list_serial_ports).
    SerialTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
                    std::chrono::milliseconds timeout);

    std::vector<std::string> list() const override;
    std::unique_ptr<Session> open(std::string_view resource_name,
                                  std::optional<std::uint32_t> baud_rate) const override;

private:
    std::filesystem::path sysfs_root_;
    std::filesystem::path dev_root_;
    std::chrono::milliseconds timeout_;
};

}  // namespace visa::builtin
