/*
 * Encodes and decodes the RPC messages that VXI-11 runs on, purely in memory: sending and
 * receiving are left to the caller. Calls and replies are built from XDR items by a writer, and
 * read back by a reader that shrinks its view as it goes, so fields must be read in the order they
 * were written. A finished message is wrapped as a record before it goes on a TCP stream.
 */
#include "visa/builtin/rpc.h"

#include "visa/visa.h"

namespace visa::builtin::rpc {
namespace {

constexpr std::uint32_t rpc_version = 2;
constexpr std::uint32_t message_call = 0;
constexpr std::uint32_t message_reply = 1;
constexpr std::uint32_t reply_accepted = 0;
constexpr std::uint32_t auth_none = 0;
constexpr std::uint32_t last_fragment = 0x80000000u;

[[noreturn]] void malformed(const char* what) {
    throw Error(status::VI_ERROR_IO, std::string("malformed RPC message: ") + what);
}

// Reads the flavor and the body just to move past them; neither is checked. 400 bytes is the most
// RPC allows for such a body.
void skip_auth(XdrReader& reader) { reader.u32(), reader.opaque(400); }

}  // namespace

XdrWriter& XdrWriter::u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_ += static_cast<char>((value >> shift) & 0xFF);
    return *this;
}

XdrWriter& XdrWriter::opaque(std::string_view bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    bytes_ += bytes;
    // The outer modulo turns 4 into 0 for sizes that already fit: 5 bytes get 3 of padding, 8 get
    // none. The length written before does not count the padding.
    bytes_.append((4 - bytes.size() % 4) % 4, '\0');
    return *this;
}

// Checks before it moves, so a failed read consumes nothing. The result points into the bytes
// given to the reader, which must outlive it.
std::string_view XdrReader::take(std::size_t count) {
    if (count > bytes_.size()) malformed("too short");
    const std::string_view taken = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return taken;
}

std::uint32_t XdrReader::u32() {
    std::uint32_t value = 0;
    for (const char byte : take(4)) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

std::string XdrReader::opaque(std::size_t max_size) {
    const std::uint32_t size = u32();
    // Tested before the data is taken and copied, so a length field alone cannot exceed what the
    // caller allows.
    if (size > max_size) malformed("opaque data too long");
    std::string data(take(size));
    take((4 - size % 4) % 4);
    return data;
}

std::string record(std::string_view message) {
    // The top bit marks the last fragment, leaving 31 bits for the length: a 40-byte message gets
    // the header 0x80000028, which parse_fragment_header turns back into 40 and true.
    std::string out = XdrWriter().u32(last_fragment | static_cast<std::uint32_t>(message.size())).bytes();
    out += message;
    return out;
}

FragmentHeader parse_fragment_header(std::string_view four_bytes) {
    const std::uint32_t word = XdrReader(four_bytes).u32();
    return {word & ~last_fragment, (word & last_fragment) != 0};
}

std::string call_message(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                         std::uint32_t procedure, std::string_view arguments) {
    XdrWriter writer;
    writer.u32(xid).u32(message_call).u32(rpc_version).u32(program).u32(version).u32(procedure);
    // An empty credential and an empty verifier, 8 bytes each. With the six words before them, the
    // arguments start at byte 40; they must already be XDR encoded.
    writer.u32(auth_none).opaque("").u32(auth_none).opaque("");
    return writer.bytes() + std::string(arguments);
}

// Program, version and procedure are passed on unjudged, so the caller decides which ones it
// serves.
Call parse_call(std::string_view message) {
    XdrReader reader(message);
    Call call{};
    call.xid = reader.u32();
    if (reader.u32() != message_call) malformed("not a call");
    if (reader.u32() != rpc_version) malformed("RPC version");
    call.program = reader.u32();
    call.version = reader.u32();
    call.procedure = reader.u32();
    skip_auth(reader);
    skip_auth(reader);
    call.arguments = std::string(reader.rest());
    return call;
}

// The call is always marked accepted, and a failure is told through the status. An accepted reply
// has one verifier, where a call has two such fields.
std::string reply_message(std::uint32_t xid, AcceptStatus status, std::string_view results) {
    XdrWriter writer;
    writer.u32(xid).u32(message_reply).u32(reply_accepted).u32(auth_none).opaque("");
    writer.u32(static_cast<std::uint32_t>(status));
    return writer.bytes() + std::string(results);
}

Reply parse_reply(std::string_view message) {
    XdrReader reader(message);
    Reply reply{};
    reply.xid = reader.u32();
    if (reader.u32() != message_reply) malformed("not a reply");
    // A denied call is not an error here: the reply comes back with its xid, no status and empty
    // results, and the reason for the denial is left unread.
    if (reader.u32() != reply_accepted) return reply;
    skip_auth(reader);
    reply.status = static_cast<AcceptStatus>(reader.u32());
    reply.results = std::string(reader.rest());
    return reply;
}

}  // namespace visa::builtin::rpc
