/*
 * Takes resource names apart into the addresses that the LAN and USB transports connect to. A name
 * is peeled from the left: the interface prefix with its board number first, then for LAN the
 * host, and what remains is split at "::" and judged by its last field. The helpers work on views
 * into the caller's text, and strings are copied only into the finished address. Every rejection
 * goes through one function, so the messages all quote the name.
 */
#include "visa/builtin/names.h"

#include "visa/visa.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace visa::builtin {
namespace {

// Empty fields are kept and the text after the last "::" is always added, so the result holds at
// least one field and back() is valid on it. "inst0::INSTR" gives "inst0" and "INSTR"; the views
// live only as long as the text.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t at; (at = text.find("::")) != std::string_view::npos; text.remove_prefix(at + 2))
        fields.push_back(text.substr(0, at));
    fields.push_back(text);
    return fields;
}

// Drops `prefix` and a board number after it, then "::".
std::string_view after_interface(std::string_view name, std::string_view prefix) {
    // The caller has already matched the prefix without regard to case, so it is dropped by length
    // alone. The board number is skipped and its value not kept: "TCPIP0::h" and "TCPIP::h" both
    // leave "h".
    std::string_view rest = name.substr(prefix.size());
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    if (!rest.starts_with("::")) invalid_resource_name(name, "expected \"::\" after " + std::string(prefix));
    return rest.substr(2);
}

std::optional<std::uint32_t> parse_number(std::string_view text, int base) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be digits of the base: "80x" stops early and is refused, as are a sign,
    // a blank and a value over 32 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint16_t parse_port(std::string_view name, std::string_view text) {
    const auto port = parse_number(text, 10);
    if (!port || *port == 0 || *port > 65535) invalid_resource_name(name, "bad port \"" + std::string(text) + "\"");
    return static_cast<std::uint16_t>(*port);
}

std::uint16_t parse_usb_id(std::string_view name, std::string_view text) {
    // std::from_chars does not accept "0x", so it is cut off here and selects the base. "0x0957"
    // and "2391" give the same id, while "0957" is read as decimal 957.
    const bool hex = starts_with_nocase(text, "0x");
    const auto id = parse_number(hex ? text.substr(2) : text, hex ? 16 : 10);
    if (!id || *id > 0xFFFF) invalid_resource_name(name, "bad USB id \"" + std::string(text) + "\"");
    return static_cast<std::uint16_t>(*id);
}

}  // namespace

void invalid_resource_name(std::string_view name, const std::string& why) {
    throw Error(status::VI_ERROR_INV_RSRC_NAME, "invalid resource name \"" + std::string(name) + "\": " + why);
}

bool equals_nocase(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal reads as many characters from b as
    // a has. The casts are needed since std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

// For "TCPIP::[::1]::hislip0,4881::INSTR" the host is "::1", the fields are "hislip0,4881" and
// "INSTR", and the result is a HiSLIP address with device "hislip0" and port 4881.
LanAddress parse_lan_name(std::string_view resource_name) {
    if (!starts_with_nocase(resource_name, "TCPIP")) invalid_resource_name(resource_name, "expected TCPIP");
    std::string_view rest = after_interface(resource_name, "TCPIP");

    // The host, which may hold "::" itself when it is an IPv6 address in brackets.
    std::string_view host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) invalid_resource_name(resource_name, "unterminated [");
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
    } else {
        // npos is the largest value, so min picks whichever separator comes first, or npos when
        // there is neither and the host is all that is left.
        const std::size_t end = std::min(rest.find("::"), rest.find(','));
        host = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (host.empty()) invalid_resource_name(resource_name, "no host");
    std::optional<std::uint16_t> host_port;
    if (rest.starts_with(',')) {
        const std::size_t end = rest.find("::");
        // In ",1024::inst0::INSTR" the "::" is at 5, so four characters after the comma are the
        // port. Without a "::" the port runs to the end, and the check below then refuses the
        // name.
        host_port = parse_port(resource_name, rest.substr(1, end - 1));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!rest.starts_with("::")) invalid_resource_name(resource_name, "expected \"::\" after the host");

    const std::vector<std::string_view> fields = split_fields(rest.substr(2));
    const std::string_view kind = fields.back();
    // Starts as VXI-11 with "inst0", which is what "TCPIP::h::INSTR" ends up as; the branches
    // below change what differs.
    LanAddress address{LanAddress::Protocol::vxi11, std::string(host), host_port, "inst0"};
    // A SOCKET name with a port after the host, or with no port field, does not match here and is
    // refused by the INSTR check that follows.
    if (equals_nocase(kind, "SOCKET") && fields.size() == 2 && !host_port) {
        address.protocol = LanAddress::Protocol::socket;
        address.port = parse_port(resource_name, fields[0]);
        address.device.clear();
        return address;
    }
    if (!equals_nocase(kind, "INSTR") || fields.size() > 2)
        invalid_resource_name(resource_name, "expected ::INSTR or ::<port>::SOCKET at the end");
    if (fields.size() == 2) address.device = std::string(fields[0]);
    if (address.device.empty()) invalid_resource_name(resource_name, "empty device name");
    if (starts_with_nocase(address.device, "hislip")) {
        if (host_port) invalid_resource_name(resource_name, "a HiSLIP port goes after the sub-address");
        address.protocol = LanAddress::Protocol::hislip;
        const std::size_t comma = address.device.find(',');
        if (comma != std::string::npos) {
            // The port is parsed before the resize, because it is read from the device string that
            // the resize cuts short.
            address.port = parse_port(resource_name, std::string_view(address.device).substr(comma + 1));
            address.device.resize(comma);
        }
    }
    return address;
}

UsbAddress parse_usb_name(std::string_view resource_name) {
    if (!starts_with_nocase(resource_name, "USB")) invalid_resource_name(resource_name, "expected USB");
    const std::vector<std::string_view> fields = split_fields(after_interface(resource_name, "USB"));
    // Exactly four fields are required, so a serial number holding "::" is refused, as is an empty
    // one.
    if (fields.size() != 4 || !equals_nocase(fields[3], "INSTR") || fields[2].empty())
        invalid_resource_name(resource_name, "expected USB<n>::<vendor>::<product>::<serial>::INSTR");
    return UsbAddress{parse_usb_id(resource_name, fields[0]), parse_usb_id(resource_name, fields[1]),
                      std::string(fields[2])};
}

}  // namespace visa::builtin
