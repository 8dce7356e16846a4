#pragma once
// Resource names of the built-in transports, taken apart. Prefixes and keywords are
// case-insensitive; a malformed name fails with VI_ERROR_INV_RSRC_NAME.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace visa::builtin {

bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool equals_nocase(std::string_view a, std::string_view b);

// Fails with VI_ERROR_INV_RSRC_NAME, saying why.
[[noreturn]] void invalid_resource_name(std::string_view name, const std::string& why);

// The serial port a name opens, by the platform's convention: ASRL/dev/ttyUSB0::INSTR ->
// "/dev/ttyUSB0" on POSIX, ASRL3::INSTR -> "COM3" on Windows.
std::string parse_serial_name(std::string_view resource_name);

struct LanAddress {
    enum class Protocol { vxi11, hislip, socket };
    Protocol protocol;
    std::string host;
    // VXI-11: from "host,port" (otherwise the portmapper tells); HiSLIP: from "hislip0,port"
    // (otherwise 4880); socket: always given.
    std::optional<std::uint16_t> port;
    std::string device;  // VXI-11 device or HiSLIP sub-address, e.g. "inst0", "hislip0"

    bool operator==(const LanAddress&) const = default;
};

// TCPIP[n]::host[::device]::INSTR, TCPIP[n]::host::hislipN[,port]::INSTR,
// TCPIP[n]::host::port::SOCKET; an IPv6 host is written in brackets.
LanAddress parse_lan_name(std::string_view resource_name);

struct UsbAddress {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::string serial_number;

    bool operator==(const UsbAddress&) const = default;
};

// USB[n]::0xVVVV::0xPPPP::SERIAL::INSTR (numbers in hexadecimal with 0x, or decimal)
UsbAddress parse_usb_name(std::string_view resource_name);

}  // namespace visa::builtin
