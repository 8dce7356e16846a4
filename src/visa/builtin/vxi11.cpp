/*
 * Talks VXI-11 to LAN instruments: ONC RPC calls over one TCP connection. Opening finds the
 * service's port, from the address or else from the host's portmapper, connects, and creates a
 * link to the named device. The resulting session sends that link's id with each write, read and
 * final destroy. RpcConnection matches replies to calls and joins record fragments; Vxi11Session
 * splits outgoing messages to the instrument's limit and collects incoming ones until the
 * instrument marks an end.
 */
#include "visa/builtin/vxi11.h"

#include "visa/builtin/rpc.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace visa::builtin {
namespace {

using rpc::XdrReader;
using rpc::XdrWriter;

// No record may be longer than the largest reply plus its RPC header.
constexpr std::size_t max_record_size = max_message_size + 1024;

// Words the error codes of the VXI-11 protocol for exception texts; a code not in the list still
// appears there as a number, because the callers print it too.
std::string error_name(std::uint32_t error) {
    switch (error) {
    case 1: return "syntax error";
    case 3: return "device not accessible";
    case 4: return "invalid link identifier";
    case 5: return "parameter error";
    case 6: return "channel not established";
    case 8: return "operation not supported";
    case 9: return "out of resources";
    case 11: return "device locked by another link";
    case 12: return "no lock held by this link";
    case 15: return "I/O timeout";
    case 17: return "I/O error";
    case 21: return "invalid address";
    case 23: return "abort";
    case 29: return "channel already established";
    default: return "unknown error";
    }
}

// One RPC client connection. Replies to calls that timed out earlier are skipped by their xid.
class RpcConnection {
public:
    explicit RpcConnection(Stream stream) : stream_(std::move(stream)) {}

    // The results of a successful call.
    std::string call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                     std::string_view arguments, const Deadline& deadline) {
        // Each call on this connection takes a new number. If call 5 times out and its reply comes
        // in while call 6 waits, the 5 does not match and that reply is dropped rather than taken
        // as the answer to 6.
        const std::uint32_t xid = next_xid_++;
        stream_.write_all(rpc::record(rpc::call_message(xid, program, version, procedure, arguments)),
                          deadline);
        for (;;) {
            rpc::Reply reply = rpc::parse_reply(read_record(deadline));
            if (reply.xid != xid) continue;
            // A reply without an accept status was rejected as a whole; one with a status other
            // than success was accepted but the procedure did not run properly.
            if (!reply.status)
                throw Error(status::VI_ERROR_IO, stream_.peer() + " denied the RPC call");
            if (*reply.status != rpc::AcceptStatus::success)
                throw Error(status::VI_ERROR_IO, stream_.peer() + " refused RPC program " +
                                                     std::to_string(program) + " procedure " +
                                                     std::to_string(procedure) + " (status " +
                                                     std::to_string(static_cast<std::uint32_t>(*reply.status)) + ")");
            return std::move(reply.results);
        }
    }

    const std::string& peer() const { return stream_.peer(); }
    void close() { stream_.close(); }

private:
    // A fragment is taken off the stream only once it is whole, and fragments already taken
    // wait in partial_record_, so a timeout never leaves the stream out of step.
    std::string read_record(const Deadline& deadline) {
        for (;;) {
            // The header is only peeked at. If the body then misses the deadline, the next call
            // sees the same header again and starts this fragment over.
            const rpc::FragmentHeader header =
                rpc::parse_fragment_header(stream_.peek(rpc::fragment_header_size, deadline));
            // Checked before the body is awaited, so a huge announced length is neither waited for
            // nor stored. The stream is closed because the rest of the record stays unread and
            // later calls could not find the next record's start.
            if (partial_record_.size() + header.length > max_record_size) {
                stream_.close();
                throw Error(status::VI_ERROR_IO, "RPC record from " + peer() + " is longer than " +
                                                     std::to_string(max_record_size) + " bytes");
            }
            // Header and body are taken in one read and the header is then cut off. Fragments of
            // 1000 and 200 bytes thus join into a record of 1200.
            partial_record_ += stream_.read_exact(rpc::fragment_header_size + header.length, deadline)
                                   .substr(rpc::fragment_header_size);
            // Leaves partial_record_ empty, so the next record does not start with this one's
            // bytes.
            if (header.last) return std::exchange(partial_record_, {});
        }
    }

    Stream stream_;
    std::uint32_t next_xid_ = 1;
    std::string partial_record_;
};

// Holds one link on its own connection. The timeout serves twice: as the deadline for a whole
// message here, and as the I/O timeout sent to the instrument with each call.
class Vxi11Session : public Session {
public:
    Vxi11Session(RpcConnection rpc, std::uint32_t link, std::uint32_t max_receive_size,
                 std::chrono::milliseconds timeout)
        : rpc_(std::move(rpc)), link_(link), max_receive_size_(max_receive_size), timeout_(timeout) {}
    ~Vxi11Session() override { Vxi11Session::close(); }

    void close() override {
        if (closed_) return;
        // Set before the call, so that a failure in it cannot lead to a second attempt when the
        // destructor runs close again.
        closed_ = true;
        try {
            // Goes to rpc_ directly, because this class's own call refuses once closed_ is set. An
            // instrument that does not answer can hold close up for as long as the timeout.
            rpc_.call(vxi11::core_program, vxi11::core_version, vxi11::destroy_link,
                      XdrWriter().u32(link_).bytes(), Deadline(timeout_));
        } catch (const Error&) {
            // The link dies with the connection anyway.
        }
        rpc_.close();
    }

protected:
    void write_bytes(std::string_view bytes) override {
        // One deadline covers all chunks of the message, not each of them.
        const Deadline deadline(timeout_);
        do {
            const std::string_view chunk = bytes.substr(0, max_receive_size_);
            // Only the chunk that reaches the end of the message carries the end flag. With a
            // limit of 1000, a message of 2500 bytes goes out as 1000, 1000 and 500, and the
            // instrument sees the end with the 500.
            const bool last = chunk.size() == bytes.size();
            XdrWriter arguments;
            // The zero after the I/O timeout is the lock timeout: the instrument is not asked to
            // wait for another link's lock.
            arguments.u32(link_).u32(io_timeout()).u32(0).u32(last ? vxi11::flag_end : 0).opaque(chunk);
            const std::string reply = call(vxi11::device_write, arguments.bytes(), deadline);
            XdrReader results(reply);
            check(results.u32(), "device_write");
            const std::uint32_t accepted = results.u32();
            // Accepting nothing would repeat the same chunk until the deadline, and a count above
            // the chunk's size could make remove_prefix run past the end.
            if (accepted == 0 || accepted > chunk.size())
                throw Error(status::VI_ERROR_IO, rpc_.peer() + " accepted " + std::to_string(accepted) +
                                                     " of " + std::to_string(chunk.size()) + " bytes");
            // Moves on by what was accepted, which may be less than was sent; the remainder starts
            // the next chunk.
            bytes.remove_prefix(accepted);
        } while (!bytes.empty());
    }

    std::string read_message() override {
        const Deadline deadline(timeout_);
        std::string message;
        for (;;) {
            // Asks for one byte more than may still come, so that a reply over the limit shows
            // itself. With the message exactly at the limit this is 1, and it cannot reach 0
            // because a longer message has already thrown.
            const std::size_t request_size = max_message_size + 1 - message.size();
            XdrWriter arguments;
            // The three zeros are the lock timeout, the flags and the termination character, so no
            // termination character is requested.
            arguments.u32(link_).u32(static_cast<std::uint32_t>(request_size)).u32(io_timeout()).u32(0).u32(0).u32(0);
            const std::string reply = call(vxi11::device_read, arguments.bytes(), deadline);
            XdrReader results(reply);
            check(results.u32(), "device_read");
            const std::uint32_t reason = results.u32();
            message += results.opaque(request_size);
            if (message.size() > max_message_size)
                throw Error(status::VI_ERROR_IO, "reply from " + rpc_.peer() + " is longer than " +
                                                     std::to_string(max_message_size) + " bytes");
            // Without either bit the instrument stopped for another reason, such as a full
            // request, and the message goes on in the next reply.
            if (reason & (vxi11::reason_end | vxi11::reason_chr)) return message;
        }
    }

private:
    std::string call(std::uint32_t procedure, std::string_view arguments, const Deadline& deadline) {
        // Reads and writes both pass through here, so after close they fail with a clear status
        // instead of reaching the closed stream.
        if (closed_) throw Error(status::VI_ERROR_INV_OBJECT, "session to " + rpc_.peer() + " is closed");
        return rpc_.call(vxi11::core_program, vxi11::core_version, procedure, arguments, deadline);
    }

    std::uint32_t io_timeout() const { return static_cast<std::uint32_t>(timeout_.count()); }

    // Must be given the first word of a reply, which is the error code. A timeout and a lock held
    // by another link get their own status; the rest become a general I/O error.
    void check(std::uint32_t error, const char* operation) const {
        if (error == 0) return;
        const Status code = error == vxi11::error_io_timeout ? status::VI_ERROR_TMO
                            : error == 11                    ? status::VI_ERROR_RSRC_LOCKED
                                                             : status::VI_ERROR_IO;
        throw Error(code, rpc_.peer() + ": " + operation + " failed with VXI-11 error " +
                              std::to_string(error) + " (" + error_name(error) + ")");
    }

    RpcConnection rpc_;
    std::uint32_t link_;
    std::uint32_t max_receive_size_;
    std::chrono::milliseconds timeout_;
    bool closed_ = false;
};

// Asks the host's portmapper, over a connection of its own, on which TCP port the VXI-11 core
// service listens. The last argument is the port field of the request, which a lookup leaves at 0.
std::uint16_t portmapper_lookup(const std::string& host, std::uint16_t portmapper_port,
                                const Deadline& deadline) {
    RpcConnection portmapper(connect_tcp(host, portmapper_port, deadline));
    XdrWriter arguments;
    arguments.u32(vxi11::core_program).u32(vxi11::core_version).u32(rpc::protocol_tcp).u32(0);
    const std::uint32_t port = XdrReader(portmapper.call(rpc::portmapper_program, rpc::portmapper_version,
                                                         rpc::portmapper_getport, arguments.bytes(), deadline))
                                   .u32();
    // Port 0 is the portmapper's answer for a service it does not know. The upper bound guards the
    // narrowing below: 65536 would turn into 0.
    if (port == 0 || port > 65535)
        throw Error(status::VI_ERROR_RSRC_NFOUND, "no VXI-11 service registered at " + portmapper.peer());
    return static_cast<std::uint16_t>(port);
}

}  // namespace

std::unique_ptr<Session> open_vxi11(const LanAddress& address, std::chrono::milliseconds timeout,
                                           std::uint16_t portmapper_port) {
    // Shared by the port lookup, the connection and the link creation, so a slow lookup leaves
    // less time for the steps after it.
    const Deadline deadline(timeout);
    const std::uint16_t port =
        address.port ? *address.port : portmapper_lookup(address.host, portmapper_port, deadline);
    RpcConnection rpc(connect_tcp(address.host, port, deadline));
    XdrWriter arguments;
    // The arguments are a client id, for which the process id serves, no lock request, no lock
    // timeout, and the device name.
    arguments.u32(static_cast<std::uint32_t>(::getpid())).u32(0).u32(0).opaque(address.device);
    const std::string reply =
        rpc.call(vxi11::core_program, vxi11::core_version, vxi11::create_link, arguments.bytes(), deadline);
    XdrReader results(reply);
    // The reply's fields have no names on the wire, so they must be read in exactly this order,
    // including the one that is not used.
    const std::uint32_t error = results.u32();
    const std::uint32_t link = results.u32();
    results.u32();  // abort channel port, unused
    const std::uint32_t max_receive_size = results.u32();
    if (error != 0)
        throw Error(status::VI_ERROR_RSRC_NFOUND, rpc.peer() + ": no link to device " + address.device +
                                                      ", VXI-11 error " + std::to_string(error) + " (" +
                                                      error_name(error) + ")");
    // A limit of 0 would make each chunk empty and a write could not advance, so at least 1 is
    // used.
    return std::make_unique<Vxi11Session>(std::move(rpc), link, std::max<std::uint32_t>(max_receive_size, 1),
                                          timeout);
}

}  // namespace visa::builtin
