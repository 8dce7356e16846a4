#pragma once
// HiSLIP instruments: TCPIP[n]::host::hislipN[,port]::INSTR, a synchronous and an asynchronous
// TCP channel to one server session. Shared by the client and the simulated instruments.

#include "visa/builtin/names.h"
#include "visa/builtin/session.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace visa::builtin {

namespace hislip {
inline constexpr std::uint16_t default_port = 4880;
inline constexpr std::uint16_t protocol_version = 0x0100;  // 1.0
inline constexpr std::uint32_t first_message_id = 0xFFFFFF00u;
inline constexpr std::size_t header_size = 16;

namespace type {
inline constexpr std::uint8_t initialize = 0;
inline constexpr std::uint8_t initialize_response = 1;
inline constexpr std::uint8_t fatal_error = 2;
inline constexpr std::uint8_t error = 3;
inline constexpr std::uint8_t data = 6;
inline constexpr std::uint8_t data_end = 7;
inline constexpr std::uint8_t async_initialize = 17;
inline constexpr std::uint8_t async_initialize_response = 18;
}  // namespace type

struct Header {
    std::uint8_t type;
    std::uint8_t control;
    std::uint32_t parameter;
    std::uint64_t payload_length;
};

// "HS", type, control code, parameter and payload length (big-endian), payload.
std::string message(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                    std::string_view payload);
// Fails with VI_ERROR_IO when the bytes do not start a HiSLIP message.
Header parse_header(std::string_view header_bytes);
}  // namespace hislip

std::unique_ptr<Session> open_hislip(const LanAddress& address, std::chrono::milliseconds timeout);

}  // namespace visa::builtin
