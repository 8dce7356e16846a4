/*
 * Answers portmapper calls on a TCP connection, one record after another, until no further record
 * can be read or a send fails. Each call is parsed, checked for program and version, and then
 * dispatched by procedure. The outcome is gathered in a status and a result buffer, so one send at
 * the end of the loop covers success and refusal alike.
 */
#include "sim/portmapper_server.h"

#include "sim/rpc_record.h"
#include "visa/builtin/rpc.h"
#include "visa/builtin/vxi11.h"

namespace sim {
namespace {

namespace rpc = visa::builtin::rpc;

constexpr std::size_t max_record_size = 64 * 1024;
constexpr std::uint32_t procedure_null = 0;

}  // namespace

PortmapperServer::PortmapperServer(std::uint16_t vxi11_port, std::uint16_t port)
    : vxi11_port_(vxi11_port), server_([this](Connection& connection) { serve(connection); }, port) {}

void PortmapperServer::serve(Connection& connection) const {
    std::string input;
    // `input` outlives the loop body because a read can bring in the start of the next record,
    // which the next call to read_rpc_record picks up from there.
    while (const std::optional<std::string> record = read_rpc_record(connection, input, max_record_size)) {
        const rpc::Call call = rpc::parse_call(*record);
        rpc::XdrWriter results;
        rpc::AcceptStatus status = rpc::AcceptStatus::success;
        // A wrong version is reported in the same way as an unknown program.
        if (call.program != rpc::portmapper_program || call.version != rpc::portmapper_version) {
            status = rpc::AcceptStatus::program_unavailable;
        } else if (call.procedure == rpc::portmapper_getport) {
            rpc::XdrReader arguments(call.arguments);
            const std::uint32_t program = arguments.u32();
            const std::uint32_t version = arguments.u32();
            const std::uint32_t protocol = arguments.u32();
            const bool ours = program == visa::builtin::vxi11::core_program &&
                              version == visa::builtin::vxi11::core_version && protocol == rpc::protocol_tcp;
            // All three arguments must match. The right program and version asked for over another
            // protocol still gets 0, and the call itself counts as a success.
            results.u32(ours ? vxi11_port_ : 0);
        } else if (call.procedure != procedure_null) {
            // The null procedure skips this branch and gets a success reply with empty results.
            status = rpc::AcceptStatus::procedure_unavailable;
        }
        if (!connection.send(rpc::record(rpc::reply_message(call.xid, status, results.bytes())))) return;
    }
}

}  // namespace sim
