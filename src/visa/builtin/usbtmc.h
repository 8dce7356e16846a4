#pragma once
// USB instruments through the Linux usbtmc driver: /dev/usbtmcN, named
// USB0::0xVVVV::0xPPPP::SERIAL::INSTR from the USB device's identity in sysfs.

#include "visa/builtin/transport.h"

#include <chrono>
#include <filesystem>

namespace visa::builtin {

struct UsbtmcDevice {
    std::string resource_name;
    std::filesystem::path node;  // e.g. /dev/usbtmc0
};

// Every usbtmc device in sysfs, in the driver's numbering.
std::vector<UsbtmcDevice> list_usbtmc_devices(const std::filesystem::path& sysfs_root,
                                              const std::filesystem::path& dev_root);

class UsbtmcTransport : public Transport {
public:
    UsbtmcTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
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
