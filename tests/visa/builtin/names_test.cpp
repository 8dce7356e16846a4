/*
 * Checks how resource names become LAN, serial and USB addresses, and which bytes the RPC and
 * HiSLIP code produces and accepts. The name tests compare whole parsed results and expect one
 * status for malformed names; the wire tests compare against literal bytes, with no server
 * involved.
 */
#include "visa/builtin/hislip.h"
#include "visa/builtin/names.h"
#include "visa/builtin/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace visa::builtin;
using Protocol = LanAddress::Protocol;

struct LanCase {
    const char* name;
    LanAddress address;
};

// A name without a port leaves it nullopt, and one without a device gets inst0. A comma after the
// host gives the port. After the device it depends on the protocol: hislip1,4881 splits into
// device and port, while gpib0,5 stays one VXI-11 device name.
const LanCase lan_cases[] = {
    {"TCPIP0::10.0.0.5::INSTR", {Protocol::vxi11, "10.0.0.5", std::nullopt, "inst0"}},
    {"TCPIP::scope.lab::inst1::INSTR", {Protocol::vxi11, "scope.lab", std::nullopt, "inst1"}},
    {"tcpip3::10.0.0.5::gpib0,5::instr", {Protocol::vxi11, "10.0.0.5", std::nullopt, "gpib0,5"}},
    {"TCPIP0::127.0.0.1,40123::inst0::INSTR", {Protocol::vxi11, "127.0.0.1", 40123, "inst0"}},
    {"TCPIP0::10.0.0.5::hislip0::INSTR", {Protocol::hislip, "10.0.0.5", std::nullopt, "hislip0"}},
    {"TCPIP0::10.0.0.5::hislip1,4881::INSTR", {Protocol::hislip, "10.0.0.5", 4881, "hislip1"}},
    {"TCPIP0::10.0.0.5::5025::SOCKET", {Protocol::socket, "10.0.0.5", 5025, ""}},
    {"TCPIP0::[fe80::1]::inst0::INSTR", {Protocol::vxi11, "fe80::1", std::nullopt, "inst0"}},
    {"TCPIP0::[::1],4000::INSTR", {Protocol::vxi11, "::1", 4000, "inst0"}},
};

TEST(ResourceNames, LanNames) {
    for (const LanCase& c : lan_cases) EXPECT_EQ(parse_lan_name(c.name), c.address) << c.name;
}

TEST(ResourceNames, SerialAndUsbNames) {
    EXPECT_EQ(parse_serial_name("ASRL/dev/ttyUSB0::INSTR"), "/dev/ttyUSB0");
    EXPECT_EQ(parse_serial_name("asrl/dev/pts/3::instr"), "/dev/pts/3");
    EXPECT_EQ(parse_usb_name("USB0::0x0957::0x1796::MY123::INSTR"), (UsbAddress{0x0957, 0x1796, "MY123"}));
    // Decimal fields are read as well as hexadecimal ones: 2391 is 0x0957 and 6038 is 0x1796.
    EXPECT_EQ(parse_usb_name("usb::2391::6038::A::instr"), (UsbAddress{2391, 6038, "A"}));
}

TEST(ResourceNames, MalformedNamesAreRefused) {
    const auto invalid = testing::Throws<visa::Error>(
        testing::Property(&visa::Error::code, visa::status::VI_ERROR_INV_RSRC_NAME));
    // Ports stop at 65535, so 99999 fails, and a port after the host is refused for SOCKET and
    // HiSLIP names, which carry it elsewhere.
    for (const char* name : {"TCPIP0::", "TCPIP0::host", "TCPIPx::host::INSTR", "TCPIP0::host::5025::INSTR::x",
                             "TCPIP0::host::SOCKET", "TCPIP0::host::99999::SOCKET", "TCPIP0::host,80::5025::SOCKET",
                             "TCPIP0::host,80::hislip0::INSTR", "TCPIP0::[::1::INSTR", "TCPIP0::host::::INSTR"})
        EXPECT_THAT([&] { parse_lan_name(name); }, invalid) << name;
    for (const char* name : {"ASRL1::INSTR", "ASRL/dev/ttyS0", "ASRL::INSTR"})
        EXPECT_THAT([&] { parse_serial_name(name); }, invalid) << name;
    // Vendor and product must fit 16 bits, so 0x10000 is one too many, and the serial number may
    // be neither left out nor empty.
    for (const char* name : {"USB0::0x0957::0x1796::INSTR", "USB0::0x10000::1::A::INSTR", "USB0::x::1::A::INSTR",
                             "USB0::1::2::::INSTR"})
        EXPECT_THAT([&] { parse_usb_name(name); }, invalid) << name;
}

// Byte layouts written out by hand from the protocols, so an error made the same way on both
// sides of the tests still shows.
TEST(WireFormats, PortmapperCallAndHislipHeader) {
    rpc::XdrWriter arguments;
    arguments.u32(395183).u32(1).u32(6).u32(0);
    const std::string call = rpc::record(rpc::call_message(7, 100000, 2, 3, arguments.bytes()));
    // The 12 + 12 + 16 + 16 bytes after the first four make the 56; the explicit lengths keep the
    // zero bytes.
    const std::string expected = std::string("\x80\x00\x00\x38", 4) +  // last fragment, 56 bytes
                                 std::string("\0\0\0\x07" "\0\0\0\0" "\0\0\0\x02", 12) +  // xid, call, RPC 2
                                 std::string("\0\x01\x86\xa0" "\0\0\0\x02" "\0\0\0\x03", 12) +  // pmap v2 GETPORT
                                 std::string(16, '\0') +  // no credentials, no verifier
                                 std::string("\0\x06\x07\xaf" "\0\0\0\x01" "\0\0\0\x06" "\0\0\0\0", 16);
    EXPECT_EQ(call, expected);

    // Four length bytes and five of text are padded to 12, a multiple of four. The literal is
    // split because \x05 would otherwise take the letters a to e as hexadecimal digits.
    EXPECT_EQ(rpc::XdrWriter().opaque("abcde").bytes(), std::string("\0\0\0\x05" "abcde\0\0\0", 12));

    // Sixteen header bytes and six of payload make 22; the header ends with the payload length as
    // eight big-endian bytes.
    EXPECT_EQ(hislip::message(hislip::type::data_end, 1, 0xFFFFFF00u, "*IDN?\n"),
              std::string("HS\x07\x01\xff\xff\xff\x00\0\0\0\0\0\0\0\x06*IDN?\n", 22));
    const hislip::Header header = hislip::parse_header(std::string("HS\x01\x00\x01\x00\x00\x05\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(header.type, hislip::type::initialize_response);
    EXPECT_EQ(header.parameter, 0x01000005u);
    EXPECT_THROW(hislip::parse_header(std::string(16, 'x')), visa::Error);
}

}  // namespace
