#pragma once
// Serial ports: ASRL/dev/ttyUSB0::INSTR. 9600 baud 8N1 without flow control until a baud rate
// is set; replies end at LF.

#include "visa/builtin/transport.h"

#include <chrono>
#include <filesystem>

namespace visa::builtin {

class SerialTransport : public Transport {
public:
    SerialTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
                    std::chrono::milliseconds timeout);

    // The ports that have hardware behind them, from sysfs's tty class.
    std::vector<std::string> list() const override;
    std::unique_ptr<Session> open(std::string_view resource_name,
                                  std::optional<std::uint32_t> baud_rate) const override;

private:
    std::filesystem::path sysfs_root_;
    std::filesystem::path dev_root_;
    std::chrono::milliseconds timeout_;
};

}  // namespace visa::builtin
