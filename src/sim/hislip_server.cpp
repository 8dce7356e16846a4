/*
 * Answers HiSLIP clients by reading framed messages and passing each complete command to the
 * Behaviour. A client opens two connections, and the first message on each decides in serve
 * whether it becomes the synchronous channel, which carries commands and replies, or the
 * asynchronous one, which carries control requests. Each connection has its own input buffer,
 * where bytes past the current message wait for the next read. Returning from a serve function
 * ends the work on that connection.
 */
#include "sim/hislip_server.h"

#include "visa/builtin/hislip.h"

#include <algorithm>
#include <optional>

namespace sim {
namespace {

namespace hislip = visa::builtin::hislip;

// 2 MiB, or 2,097,152 bytes: both the limit put on incoming payloads and the size announced to the
// client.
constexpr std::size_t max_payload = 2 << 20;
// The pause between the pieces of a split reply, so that they tend to reach the client apart.
constexpr std::chrono::milliseconds piece_pause{10};

// Message types only the server side needs.
constexpr std::uint8_t async_lock = 4;
constexpr std::uint8_t async_lock_response = 5;
constexpr std::uint8_t device_clear_complete = 8;
constexpr std::uint8_t device_clear_acknowledge = 9;
constexpr std::uint8_t async_maximum_message_size = 15;
constexpr std::uint8_t async_maximum_message_size_response = 16;
constexpr std::uint8_t async_device_clear = 19;
constexpr std::uint8_t async_status_query = 21;
constexpr std::uint8_t async_status_response = 22;
constexpr std::uint8_t async_device_clear_acknowledge = 23;
constexpr std::uint8_t error_unidentified = 0;

struct Message {
    hislip::Header header;
    std::string payload;
};

// The next whole message; nothing when the client hung up, broke the framing or the server stops.
std::optional<Message> read_message(Connection& connection, std::string& input) {
    // One receive may bring part of a header or several messages at once, so the loop runs until
    // enough has been gathered.
    while (input.size() < hislip::header_size)
        if (!connection.receive(input)) return std::nullopt;
    const hislip::Header header = hislip::parse_header(input);
    // Checked before waiting for the payload, so a huge length in a header cannot make the buffer
    // grow without bound.
    if (header.payload_length > max_payload) return std::nullopt;
    while (input.size() < hislip::header_size + header.payload_length)
        if (!connection.receive(input)) return std::nullopt;
    Message message{header, input.substr(hislip::header_size, header.payload_length)};
    // Removes just this message; the start of the next one may already follow it in the buffer.
    input.erase(0, hislip::header_size + header.payload_length);
    return message;
}

// Takes off one "\n" and then one "\r", so "MEAS?\r\n" and "MEAS?\n" both become "MEAS?".
std::string without_line_end(std::string message) {
    if (message.ends_with('\n')) message.pop_back();
    if (message.ends_with('\r')) message.pop_back();
    return message;
}

// False when the connection is gone.
bool answer(Connection& connection, const Response& response, std::uint32_t message_id) {
    // The delay comes before the drop, so a client that is hung up on waits for it too. With no
    // reply the connection stays open and the client hears nothing.
    if (!connection.pause(response.delay)) return false;
    if (response.drop) return false;
    if (!response.reply) return true;
    const std::string& reply = *response.reply;
    const std::size_t piece = response.piece_size ? response.piece_size : std::max<std::size_t>(reply.size(), 1);
    // Ten bytes in pieces of 4 go out as data of 4, data of 4 and data_end of 2. Eight bytes end
    // with the second piece, as 4 + 4 reaches the size, and an empty reply is a single empty
    // data_end.
    for (std::size_t at = 0;; at += piece) {
        const bool last = at + piece >= reply.size();
        if (at > 0 && !connection.pause(piece_pause)) return false;
        const std::string_view part = std::string_view(reply).substr(at, piece);
        if (!connection.send(hislip::message(last ? hislip::type::data_end : hislip::type::data, 0, message_id, part)))
            return false;
        if (last) return true;
    }
}

}  // namespace

HislipServer::HislipServer(Behaviour behaviour, std::uint16_t port)
    : behaviour_(std::move(behaviour)),
      server_([this](Connection& connection) { serve(connection); }, port) {}

std::string HislipServer::resource_name() const {
    return "TCPIP0::127.0.0.1::hislip0," + std::to_string(port()) + "::INSTR";
}

void HislipServer::serve(Connection& connection) {
    std::string input;
    const std::optional<Message> first = read_message(connection, input);
    if (!first) return;
    if (first->header.type == hislip::type::initialize) {
        // The atomic increment gives each new session its own number, until the 16 bits wrap
        // round. It travels in the low half of the parameter, below the protocol version.
        const std::uint16_t session_id = next_session_id_++;
        // Control code 0: synchronized mode.
        if (!connection.send(hislip::message(hislip::type::initialize_response, 0,
                                             (hislip::protocol_version << 16) | session_id, "")))
            return;
        serve_synchronous(connection, input);
    } else if (first->header.type == hislip::type::async_initialize) {
        if (!connection.send(hislip::message(hislip::type::async_initialize_response, 0, 0, ""))) return;
        serve_asynchronous(connection, input);
    } else {
        connection.send(hislip::message(hislip::type::fatal_error, error_unidentified, 0,
                                        "expected Initialize or AsyncInitialize"));
    }
}

// Collects data payloads until data_end completes the command. The reply carries the message id of
// that data_end, by which the client matches it to its request.
void HislipServer::serve_synchronous(Connection& connection, std::string& input) {
    std::string message;
    while (const std::optional<Message> received = read_message(connection, input)) {
        switch (received->header.type) {
        case hislip::type::data: message += received->payload; break;
        case hislip::type::data_end:
            message += received->payload;
            if (!answer(connection, behaviour_(without_line_end(std::exchange(message, {}))),
                        received->header.parameter))
                return;
            break;
        case device_clear_complete:
            // A device clear abandons a half-received command, so its beginning must not be joined
            // to the next one.
            message.clear();
            if (!connection.send(hislip::message(device_clear_acknowledge, 0, 0, ""))) return;
            break;
        default: break;
        }
    }
}

// Shares no state with the synchronous channel: a device clear is only acknowledged here, and the
// partial command is discarded when device_clear_complete arrives there.
void HislipServer::serve_asynchronous(Connection& connection, std::string& input) {
    while (const std::optional<Message> received = read_message(connection, input)) {
        std::string reply;
        switch (received->header.type) {
        case async_maximum_message_size: {
            std::string size;
            // Eight bytes with the highest first, as the protocol sends numbers: 2 MiB becomes 00
            // 00 00 00 00 20 00 00.
            for (int shift = 56; shift >= 0; shift -= 8)
                size += static_cast<char>((static_cast<std::uint64_t>(max_payload) >> shift) & 0xFF);
            reply = hislip::message(async_maximum_message_size_response, 0, 0, size);
            break;
        }
        // Control code 1 reports success to every lock request; no lock is recorded.
        case async_lock: reply = hislip::message(async_lock_response, 1, 0, ""); break;
        case async_device_clear: reply = hislip::message(async_device_clear_acknowledge, 0, 0, ""); break;
        case async_status_query: reply = hislip::message(async_status_response, 0, 0, ""); break;
        // Goes on to the next message, past the send below, so an unknown type gets no answer.
        default: continue;
        }
        if (!connection.send(reply)) return;
    }
}

}  // namespace sim
