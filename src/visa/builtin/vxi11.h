#pragma once
// VXI-11 instruments: TCPIP[n]::host[,port][::device]::INSTR, a core channel of ONC RPC over
// TCP. Without a port, the host's portmapper tells it.

#include "visa/builtin/names.h"
#include "visa/builtin/session.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace visa::builtin {

namespace vxi11 {
inline constexpr std::uint32_t core_program = 395183;
inline constexpr std::uint32_t core_version = 1;
inline constexpr std::uint32_t create_link = 10;
inline constexpr std::uint32_t device_write = 11;
inline constexpr std::uint32_t device_read = 12;
inline constexpr std::uint32_t device_readstb = 13;
inline constexpr std::uint32_t device_clear = 15;
inline constexpr std::uint32_t destroy_link = 23;
inline constexpr std::uint32_t flag_end = 8;  // Device_Flags: this write ends the message
inline constexpr std::uint32_t reason_chr = 2;  // device_read stopped at the term char
inline constexpr std::uint32_t reason_end = 4;  // device_read reached the end of the message
inline constexpr std::uint32_t error_io_timeout = 15;
}  // namespace vxi11

std::unique_ptr<Session> open_vxi11(const LanAddress& address, std::chrono::milliseconds timeout,
                                           std::uint16_t portmapper_port);

}  // namespace visa::builtin
