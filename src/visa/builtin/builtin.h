#pragma once
// The built-in backend: instrument I/O without a VISA library, over serial ports, LAN
// (VXI-11, HiSLIP, raw sockets) and the Linux usbtmc driver.

#include "visa/visa.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace visa::builtin {

// The file named by ORVANTA_VISA_RESOURCES; unset, the list beside the settings file (see
// below), so that a panel started from the desktop's menu sees LAN instruments too.
std::filesystem::path resources_file_from_environment();
// $HOME/.agent/resources (on Windows %USERPROFILE%), or an empty path without it. Nobody has to make it: missing, it
// lists nothing.
std::filesystem::path resources_file_beside_settings();

struct Options {
    // Where serial ports and usbtmc devices are discovered and opened.
    std::filesystem::path sysfs_root = "/sys";
    std::filesystem::path dev_root = "/dev";
    // Bound of every connect, write and read.
    std::chrono::milliseconds timeout{2000};
    // Extra resource names, one a line, listed after the discovered ones; empty for none.
    std::filesystem::path resources_file = resources_file_from_environment();
    // Where VXI-11 names without an explicit port ask for the instrument's port.
    std::uint16_t portmapper_port = 111;
};

// A resource manager over the built-in transports. find_resources and open may run on
// several threads at once.
std::unique_ptr<ResourceManager> open_resource_manager(Options options = {});

}  // namespace visa::builtin
