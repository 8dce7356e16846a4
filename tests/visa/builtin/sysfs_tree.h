#pragma once
// Builds the parts of a fake sysfs tree that the serial and usbtmc listings read.

#include "support/temp_dir.h"

#include <filesystem>
#include <string>

// class/tty/<name>, with a device link when `has_device`, and a type file when `type` is set.
inline void add_tty(const std::filesystem::path& sysfs, const std::string& name, bool has_device,
                    const char* type = nullptr) {
    const auto entry = sysfs / "class/tty" / name;
    std::filesystem::create_directories(entry);
    if (has_device) {
        std::filesystem::create_directories(sysfs / "devices/serial" / name);
        std::filesystem::create_directory_symlink(sysfs / "devices/serial" / name, entry / "device");
    }
    if (type) write_file(entry / "type", std::string(type) + "\n");
}

// class/usbmisc/<node> whose device is interface 1-<port>:1.0 of a USB device with these
// identity files (an empty serial: no serial file).
inline void add_usbtmc(const std::filesystem::path& sysfs, const std::string& node, int port,
                       const std::string& vendor, const std::string& product, const std::string& serial) {
    const auto usb_device = sysfs / "devices/usb1" / ("1-" + std::to_string(port));
    const auto interface = usb_device / ("1-" + std::to_string(port) + ":1.0");
    std::filesystem::create_directories(interface);
    write_file(usb_device / "idVendor", vendor + "\n");
    write_file(usb_device / "idProduct", product + "\n");
    if (!serial.empty()) write_file(usb_device / "serial", serial + "\n");
    const auto entry = sysfs / "class/usbmisc" / node;
    std::filesystem::create_directories(entry);
    std::filesystem::create_directory_symlink(std::filesystem::relative(interface, entry), entry / "device");
}
