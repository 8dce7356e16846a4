/*
 * Speaks the client side of HiSLIP: it builds and parses the framed messages, opens the two TCP
 * connections that make up one session, and then carries queries over the first. Opening runs a
 * handshake on the synchronous connection, takes a session id from the answer and presents that id
 * on the asynchronous connection, so the order is fixed. Afterwards writes and reads meet in two
 * pieces of shared state: the message id that pairs a reply with its request, and a flag telling
 * the server whether the previous reply was read to its end.
 */
#include "visa/builtin/hislip.h"

#include <string>

namespace visa::builtin {
namespace hislip {

// The fixed part comes to 2 + 1 + 1 + 4 + 8 = 16 bytes, which is header_size; parse_header reads
// the fields back from the same offsets.
std::string message(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                    std::string_view payload) {
    std::string out = "HS";
    out += static_cast<char>(type);
    out += static_cast<char>(control);
    // The highest byte goes first whatever the host's byte order: 0xFFFFFF00 is sent as FF FF FF
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((parameter >> shift) & 0xFF);
    const std::uint64_t length = payload.size();
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    out += payload;
    return out;
}

Header parse_header(std::string_view header_bytes) {
    // The size is checked first, so the fixed indexes up to 15 below stay inside the view.
    if (header_bytes.size() < header_size || !header_bytes.starts_with("HS"))
        throw Error(status::VI_ERROR_IO, "not a HiSLIP message");
    // Going through unsigned char keeps a byte such as 0xFF at 255; a signed char would extend its
    // sign into the higher bits when it is combined below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header_bytes[i]); };
    Header header{byte(2), byte(3), 0, 0};
    for (std::size_t i = 4; i < 8; ++i) header.parameter = (header.parameter << 8) | byte(i);
    for (std::size_t i = 8; i < 16; ++i) header.payload_length = (header.payload_length << 8) | byte(i);
    return header;
}

}  // namespace hislip

namespace {

constexpr std::uint16_t vendor_id = ('O' << 8) | 'R';
constexpr std::uint8_t rmt_delivered = 1;

struct Message {
    hislip::Header header;
    std::string payload;
};

// The next whole message on `stream`. One whose payload is over `max_payload` closes the stream:
// it cannot be skipped in step.
Message receive(Stream& stream, std::size_t max_payload, const Deadline& deadline) {
    // The header is only peeked at, so it is still in the stream when read_exact takes header and
    // payload as one block.
    const hislip::Header header = hislip::parse_header(stream.peek(hislip::header_size, deadline));
    // The length is the sender's word, up to 64 bits wide, so it is compared with the limit before
    // that many bytes are asked for.
    if (header.payload_length > max_payload) {
        stream.close();
        throw Error(status::VI_ERROR_IO, "reply from " + stream.peer() + " is longer than " +
                                             std::to_string(max_message_size) + " bytes");
    }
    std::string bytes = stream.read_exact(hislip::header_size + header.payload_length, deadline);
    return {header, bytes.substr(hislip::header_size)};
}

[[noreturn]] void refused(const Stream& stream, const Message& message) {
    throw Error(status::VI_ERROR_IO, stream.peer() + " reported HiSLIP error " +
                                         std::to_string(message.header.control) + ": " + message.payload);
}

// Turns the two open connections into a request and reply session. Both streams are owned here,
// and the timeout starts afresh for every write and every read.
class HislipSession : public Session {
public:
    HislipSession(Stream synchronous, Stream asynchronous, std::chrono::milliseconds timeout)
        : sync_(std::move(synchronous)), async_(std::move(asynchronous)), timeout_(timeout) {}
    // The qualified call names this class's close, as virtual dispatch would not reach a further
    // derived class from a destructor anyway.
    ~HislipSession() override { HislipSession::close(); }

    void close() override {
        sync_.close();
        async_.close();
    }

protected:
    void write_bytes(std::string_view bytes) override {
        // Everything goes out as a single data_end message, so a request is never split over
        // several data messages. The id and the flag change only after write_all returns; if it
        // throws, both keep their values.
        sync_.write_all(hislip::message(hislip::type::data_end, rmt_delivered_ ? rmt_delivered : 0,
                                        next_message_id_, bytes),
                        Deadline(timeout_));
        rmt_delivered_ = false;
        // The reply carries the id of the message it answers.
        awaited_message_id_ = next_message_id_;
        // Ids advance by two and wrap as unsigned numbers do: from 0xFFFFFF00, the 128th step goes
        // from 0xFFFFFFFE to 0.
        next_message_id_ += 2;
    }

    std::string read_message() override {
        // One deadline covers the whole reply, so a server sending many small pieces cannot extend
        // the wait.
        const Deadline deadline(timeout_);
        std::string reply;
        for (;;) {
            // The limit is what the reply may still grow by. No accepted payload exceeds it, so
            // the subtraction cannot go below zero.
            const Message message = receive(sync_, max_message_size - reply.size(), deadline);
            switch (message.header.type) {
            case hislip::type::data:
            case hislip::type::data_end:
                // Data for an earlier message whose read timed out is stale.
                if (message.header.parameter != awaited_message_id_) break;
                reply += message.payload;
                if (message.header.type == hislip::type::data_end) {
                    // Set only at the end of a matching reply. A read that times out or fails
                    // leaves it false, and the next request then reports no delivery.
                    rmt_delivered_ = true;
                    return reply;
                }
                break;
            // Throws without closing, so the session stays open; the part of the reply gathered so
            // far is dropped. As refused never returns, control cannot fall into the next case.
            case hislip::type::error: refused(sync_, message);
            case hislip::type::fatal_error: {
                const std::string peer = sync_.peer();
                // Both connections go, since a fatal error ends the session as a whole.
                close();
                throw Error(status::VI_ERROR_CONN_LOST, peer + " ended the session with HiSLIP fatal error " +
                                                            std::to_string(message.header.control) + ": " +
                                                            message.payload);
            }
            default: break;  // Interrupted and the like: not for a plain query
            }
        }
    }

private:
    Stream sync_;
    Stream async_;  // held so the server keeps the session; nothing is asked on it
    std::chrono::milliseconds timeout_;
    std::uint32_t next_message_id_ = hislip::first_message_id;
    std::uint32_t awaited_message_id_ = 0;
    bool rmt_delivered_ = false;  // a whole reply was read since the last message sent
};

// Sends `request` and returns the reply, which must be of type `expected`.
Message exchange(Stream& stream, const std::string& request, std::uint8_t expected, const Deadline& deadline) {
    stream.write_all(request, deadline);
    Message reply = receive(stream, max_message_size, deadline);
    // Refusals are tested before the type comparison, so the server's own explanation reaches the
    // caller instead of a bare type number.
    if (reply.header.type == hislip::type::fatal_error || reply.header.type == hislip::type::error)
        throw Error(status::VI_ERROR_RSRC_NFOUND, stream.peer() + " refused the HiSLIP session: " + reply.payload);
    if (reply.header.type != expected)
        throw Error(status::VI_ERROR_IO, stream.peer() + " answered with HiSLIP message type " +
                                             std::to_string(reply.header.type));
    return reply;
}

}  // namespace

// The deadline is shared by both connects and both handshakes, so opening takes one timeout in
// total. If a step throws, the streams opened so far are released as locals.
std::unique_ptr<Session> open_hislip(const LanAddress& address, std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    const std::uint16_t port = address.port.value_or(hislip::default_port);
    Stream synchronous = connect_tcp(address.host, port, deadline);
    const Message initialized = exchange(
        synchronous,
        hislip::message(hislip::type::initialize, 0, (hislip::protocol_version << 16) | vendor_id, address.device),
        hislip::type::initialize_response, deadline);
    // The session id is the low 16 bits of the parameter, so the upper half is masked off before
    // the id is sent back on the second connection.
    const std::uint32_t session_id = initialized.header.parameter & 0xFFFF;
    Stream asynchronous = connect_tcp(address.host, port, deadline);
    exchange(asynchronous, hislip::message(hislip::type::async_initialize, 0, session_id, ""),
             hislip::type::async_initialize_response, deadline);
    return std::make_unique<HislipSession>(std::move(synchronous), std::move(asynchronous), timeout);
}

}  // namespace visa::builtin
