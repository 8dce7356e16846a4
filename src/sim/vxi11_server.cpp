/*
 * Simulates VXI-11 instruments as RPC calls over TCP. Each connection runs serve() on its own
 * thread, which answers one call record after another until reading, sending or a pause fails, or
 * a response asks for a drop. Writes gather bytes in a Link, the end of the message hands them to
 * the device's Behaviour, and the Response waits in the Link for reads to fetch it. Links belong
 * to one connection; connections share the device table, which does not change after construction.
 */
#include "sim/vxi11_server.h"

#include "sim/rpc_record.h"
#include "visa/builtin/rpc.h"
#include "visa/builtin/vxi11.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace sim {
namespace {

namespace rpc = visa::builtin::rpc;
namespace vxi11 = visa::builtin::vxi11;
using rpc::XdrReader;
using rpc::XdrWriter;

// 2 << 20 is 2,097,152 bytes, the bound of a whole record and of each string argument in it.
constexpr std::size_t max_record_size = 2 << 20;
constexpr std::uint32_t error_device_not_accessible = 3;
constexpr std::uint32_t error_operation_not_supported = 8;
constexpr std::uint32_t error_invalid_link = 4;
constexpr std::uint32_t status_byte_mav = 0x10;

// One link's device, its message being written and the response waiting to be read.
struct Link {
    // Points into devices_, whose entries stay in place while the server runs.
    const Behaviour* device = nullptr;
    std::string input;
    std::optional<Response> pending;
    std::size_t sent = 0;  // of the pending reply
};

std::string upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::map<std::string, Behaviour> by_upper_case(std::map<std::string, Behaviour> devices) {
    std::map<std::string, Behaviour> out;
    // emplace keeps the first entry, so of two names that differ only in case the one earlier in
    // map order wins: "INST0" before "inst0".
    for (auto& [name, behaviour] : devices) out.emplace(upper(name), std::move(behaviour));
    return out;
}

// Takes off at most one "\n" and then one "\r", so "*IDN?\r\n" becomes "*IDN?" while "A\n\n" keeps
// its first "\n".
std::string without_line_end(std::string message) {
    if (message.ends_with('\n')) message.pop_back();
    if (message.ends_with('\r')) message.pop_back();
    return message;
}

}  // namespace

// by_upper_case gets a copy, so `devices` still holds the names as given when first_device_ takes
// the first in map order. server_ comes last because connections may call serve() as soon as it
// listens.
Vxi11Server::Vxi11Server(std::map<std::string, Behaviour> devices, std::uint16_t port)
    : devices_(by_upper_case(devices)),
      first_device_(devices.empty() ? std::string() : devices.begin()->first),
      server_([this](Connection& connection) { serve(connection); }, port) {}

Vxi11Server::Vxi11Server(Behaviour behaviour, std::uint16_t port)
    : Vxi11Server(std::map<std::string, Behaviour>{{"inst0", std::move(behaviour)}}, port) {}

std::string Vxi11Server::resource_name() const {
    return "TCPIP0::127.0.0.1," + std::to_string(port()) + "::" + first_device_ + "::INSTR";
}

// Runs on several threads at once, so a Behaviour may be called by two connections at the same
// time. Link ids start at 1 in each connection and mean nothing in another.
void Vxi11Server::serve(Connection& connection) const {
    std::map<std::uint32_t, Link> links;
    std::uint32_t next_link = 1;
    std::string input;
    while (const std::optional<std::string> record = read_rpc_record(connection, input, max_record_size)) {
        const rpc::Call call = rpc::parse_call(*record);
        XdrReader arguments(call.arguments);
        XdrWriter results;
        // Sends whatever `results` holds at the moment of the call, so the results must be
        // complete first; false means the connection can no longer be served.
        auto reply = [&](rpc::AcceptStatus status) {
            return connection.send(rpc::record(rpc::reply_message(call.xid, status, results.bytes())));
        };

        if (call.program == rpc::portmapper_program) {
            if (call.procedure == rpc::portmapper_getport) {
                // Only the program number decides the answer. Port 0 is the portmapper's way to
                // say that a program is not registered.
                const bool ours = arguments.u32() == vxi11::core_program;
                results.u32(ours ? port() : 0);
            }
            if (!reply(rpc::AcceptStatus::success)) return;
            continue;
        }
        if (call.program != vxi11::core_program) {
            if (!reply(rpc::AcceptStatus::program_unavailable)) return;
            continue;
        }

        if (call.procedure == vxi11::create_link) {
            // The arguments lie one after another, so these must be read, though unused, to reach
            // the device name.
            arguments.u32(), arguments.u32(), arguments.u32();  // client id, lock device, lock timeout
            const auto device = devices_.find(upper(arguments.opaque(max_record_size)));
            if (device == devices_.end()) {
                // As an instrument refuses a device name it does not have.
                results.u32(error_device_not_accessible).u32(0).u32(0).u32(0);
            } else {
                links[next_link] = {.device = &device->second};
                // Error, link id, abort port (none here) and the largest write accepted, 65,536
                // bytes. The id moves on only after the link was stored under it.
                results.u32(0).u32(next_link++).u32(0).u32(64 * 1024);
            }
            if (!reply(rpc::AcceptStatus::success)) return;
            continue;
        }
        // Every other procedure starts with the link, and its result with the error.
        const std::uint32_t id = arguments.u32();
        const auto link = links.find(id);
        if (link == links.end()) {
            results.u32(error_invalid_link);
        } else if (call.procedure == vxi11::device_write) {
            arguments.u32(), arguments.u32();  // io and lock timeouts
            const std::uint32_t flags = arguments.u32();
            const std::string data = arguments.opaque(max_record_size);
            // A message may come in several writes: "*ID" without the end flag, then "N?\n" with
            // it, reaches the device as "*IDN?".
            link->second.input += data;
            if (flags & vxi11::flag_end) {
                const Behaviour& device = *link->second.device;
                // The exchange empties the input for the next message. The new response replaces
                // an unread one, so `sent` must start again at 0.
                link->second.pending = device(without_line_end(std::exchange(link->second.input, {})));
                link->second.sent = 0;
            }
            results.u32(0).u32(static_cast<std::uint32_t>(data.size()));
        } else if (call.procedure == vxi11::device_read) {
            const std::uint32_t request_size = arguments.u32();
            const std::uint32_t io_timeout = arguments.u32();
            Link& state = link->second;
            if (!state.pending || (!state.pending->reply && !state.pending->drop)) {
                // Silent: the instrument's read times out as the client asked.
                state.pending.reset();
                if (!connection.pause(std::chrono::milliseconds(io_timeout))) return;
                results.u32(vxi11::error_io_timeout).u32(0).opaque("");
            } else {
                Response& response = *state.pending;
                // Like an instrument, wait no longer than the client's io_timeout; the
                // response stays pending for the next read until another message replaces it.
                const auto waited = std::min(response.delay, std::chrono::milliseconds(io_timeout));
                // With a delay of 500 ms and an io_timeout of 200 ms, two reads time out and leave
                // 300 and then 100 ms; the third waits 100 ms and gets the reply.
                if (!connection.pause(waited)) return;
                response.delay -= waited;
                if (response.delay.count() > 0) {
                    results.u32(vxi11::error_io_timeout).u32(0).opaque("");
                    if (!reply(rpc::AcceptStatus::success)) return;
                    continue;
                }
                // Checked only once the delay has run out; the read is left unanswered and serving
                // ends.
                if (response.drop) return;
                const std::string& text = *response.reply;
                // A 10-byte reply read 4 bytes at a time goes out as 4, 4 and 2, and only the last
                // piece carries reason_end. An empty reply ends at once with a piece of size 0.
                std::size_t size = std::min<std::size_t>(text.size() - state.sent, request_size);
                // A piece_size of 0 sets no limit.
                if (response.piece_size) size = std::min(size, response.piece_size);
                const bool last = state.sent + size == text.size();
                results.u32(0).u32(last ? vxi11::reason_end : 0).opaque(std::string_view(text).substr(state.sent, size));
                state.sent += size;
                // `text` refers into the pending response, so this must come after its last use.
                if (last) state.pending.reset();
            }
        } else if (call.procedure == vxi11::device_readstb) {
            // The status byte's MAV bit: a reply waits to be read.
            const bool message_available = link->second.pending && link->second.pending->reply;
            // The bit ignores any delay still to run, and is not set for a response without a
            // reply.
            results.u32(0).u32(message_available ? status_byte_mav : 0);
        } else if (call.procedure == vxi11::device_clear) {
            // Like an instrument's device clear: the message being written and the reply go.
            link->second = {.device = link->second.device};
            results.u32(0);
        } else if (call.procedure == vxi11::destroy_link) {
            links.erase(link);
            results.u32(0);
        } else {
            results.u32(error_operation_not_supported);
        }
        // Link and device errors travel inside the results, so the RPC call itself still counts as
        // accepted.
        if (!reply(rpc::AcceptStatus::success)) return;
    }
}

}  // namespace sim
