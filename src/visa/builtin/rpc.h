#pragma once
// ONC RPC over TCP, as far as VXI-11 needs it: XDR encoding, record marking, calls and
// accepted replies without authentication. Shared by the client and the simulated instruments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace visa::builtin::rpc {

inline constexpr std::uint32_t portmapper_program = 100000;
inline constexpr std::uint32_t portmapper_version = 2;
inline constexpr std::uint32_t portmapper_getport = 3;
inline constexpr std::uint32_t protocol_tcp = 6;

// Reply status when a call was accepted.
enum class AcceptStatus : std::uint32_t {
    success = 0,
    program_unavailable = 1,
    program_mismatch = 2,
    procedure_unavailable = 3,
    garbage_arguments = 4,
    system_error = 5,
};

class XdrWriter {
public:
    XdrWriter& u32(std::uint32_t value);
    // Variable-length opaque data or a string: length, bytes, padding to four.
    XdrWriter& opaque(std::string_view bytes);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Reads XDR items; running past the end fails with VI_ERROR_IO.
class XdrReader {
public:
    explicit XdrReader(std::string_view bytes) : bytes_(bytes) {}
    std::uint32_t u32();
    std::string opaque(std::size_t max_size);
    // What has not been read yet.
    std::string_view rest() const { return bytes_; }

private:
    std::string_view take(std::size_t count);

    std::string_view bytes_;
};

// Record marking: a record is fragments, each after a four-byte header holding its length and,
// in the top bit, whether it is the last one.
inline constexpr std::size_t fragment_header_size = 4;
std::string record(std::string_view message);  // one last fragment
struct FragmentHeader {
    std::uint32_t length;
    bool last;
};
FragmentHeader parse_fragment_header(std::string_view four_bytes);

std::string call_message(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                         std::uint32_t procedure, std::string_view arguments);

struct Call {
    std::uint32_t xid;
    std::uint32_t program;
    std::uint32_t version;
    std::uint32_t procedure;
    std::string arguments;
};
// Fails with VI_ERROR_IO on anything but a well-formed call.
Call parse_call(std::string_view message);

std::string reply_message(std::uint32_t xid, AcceptStatus status, std::string_view results);

struct Reply {
    std::uint32_t xid;
    std::optional<AcceptStatus> status;  // nothing: the call was denied
    std::string results;
};
// Fails with VI_ERROR_IO on anything but a well-formed reply.
Reply parse_reply(std::string_view message);

}  // namespace visa::builtin::rpc
