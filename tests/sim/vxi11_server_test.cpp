// The simulated VXI-11 instrument as a standard client sees it, call by call: device_clear and
// device_readstb besides writes and reads.
#include "sim/vxi11_server.h"
#include "visa/builtin/rpc.h"
#include "visa/builtin/stream.h"
#include "visa/builtin/vxi11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace rpc = visa::builtin::rpc;
namespace vxi11 = visa::builtin::vxi11;
using visa::builtin::Deadline;
using namespace std::chrono_literals;

// Sent to the server as its limit for one operation. It lies far below the client's own 5 s
// deadlines, so the server's timeout error arrives before the client gives up waiting.
constexpr std::uint32_t io_timeout_ms = 100;
// Bit 4 of the status byte, "message available" in IEEE 488.2: set while a reply waits to be read.
constexpr std::uint32_t mav = 0x10;

// A bare RPC client on the core channel.
class CoreChannel {
public:
    // Connects and opens a link to "inst0", with client id 1, no lock and no lock timeout. The
    // members are initialised before this body runs, so call() can already use the stream and the
    // first xid. Of the results only the error and the link number are read; the later fields are
    // left.
    explicit CoreChannel(std::uint16_t port) : stream_(visa::builtin::connect_tcp("127.0.0.1", port, Deadline(5s))) {
        const std::string results = call(vxi11::create_link, rpc::XdrWriter().u32(1).u32(0).u32(0).opaque("inst0"));
        rpc::XdrReader link(results);
        EXPECT_EQ(link.u32(), 0u);
        link_ = link.u32();
    }

    // Sends one request and waits for its answer, so there is never more than one call under way.
    // Each call takes a new xid, and the reply must carry the same one. The expectations report a
    // mismatch but still let the results go back to the caller.
    std::string call(std::uint32_t procedure, const rpc::XdrWriter& arguments) {
        const std::uint32_t xid = next_xid_++;
        stream_.write_all(rpc::record(rpc::call_message(xid, vxi11::core_program, vxi11::core_version, procedure,
                                                        arguments.bytes())),
                          Deadline(5s));
        // The four header bytes give the length of the fragment that follows, and the reply is
        // taken to fit into that one fragment.
        const rpc::FragmentHeader header = rpc::parse_fragment_header(stream_.read_exact(4, Deadline(5s)));
        const rpc::Reply reply = rpc::parse_reply(stream_.read_exact(header.length, Deadline(5s)));
        EXPECT_EQ(reply.xid, xid);
        EXPECT_EQ(reply.status, rpc::AcceptStatus::success);
        return reply.results;
    }

    // Device_GenericParms: link, flags, lock timeout, io timeout.
    rpc::XdrWriter generic() const { return rpc::XdrWriter().u32(link_).u32(0).u32(0).u32(io_timeout_ms); }

    // The arguments go in the protocol's order: link, I/O timeout, lock timeout, flags, data. The
    // end flag marks the message as complete. Only the error is returned; the count of bytes taken
    // is not read.
    std::uint32_t write(const std::string& message) {
        const std::string results = call(
            vxi11::device_write,
            rpc::XdrWriter().u32(link_).u32(io_timeout_ms).u32(0).u32(vxi11::flag_end).opaque(message));
        return rpc::XdrReader(results).u32();
    }
    // Error and data.
    std::pair<std::uint32_t, std::string> read() {
        // Asks for at most 1024 bytes; the three zeros are lock timeout, flags and termination
        // character. The results must be read in order, so the reason is consumed although nobody
        // uses it.
        const std::string bytes =
            call(vxi11::device_read, rpc::XdrWriter().u32(link_).u32(1024).u32(io_timeout_ms).u32(0).u32(0).u32(0));
        rpc::XdrReader results(bytes);
        const std::uint32_t error = results.u32();
        results.u32();  // reason
        return {error, results.opaque(1024)};
    }
    // Error and status byte.
    std::pair<std::uint32_t, std::uint32_t> read_stb() {
        const std::string bytes = call(vxi11::device_readstb, generic());
        rpc::XdrReader results(bytes);
        const std::uint32_t error = results.u32();
        return {error, results.u32()};
    }
    // The link stays open after a clear, so the same object can go on writing and reading.
    std::uint32_t clear() {
        const std::string bytes = call(vxi11::device_clear, generic());
        return rpc::XdrReader(bytes).u32();
    }

private:
    visa::builtin::Stream stream_;
    std::uint32_t link_ = 0;
    std::uint32_t next_xid_ = 1;
};

TEST(Vxi11Server, StatusByteTellsAWaitingReplyAndDeviceClearDropsIt) {
    // The handler sees the message without its line end: the test writes "*IDN?\n" and the
    // comparison with "*IDN?" holds. Anything else gets silence.
    sim::Vxi11Server server([](const std::string& message) {
        return sim::Response{message == "*IDN?" ? std::optional<std::string>("ACME,DMM,1,1.0\n") : std::nullopt};
    });
    CoreChannel core(server.port());

    // The bit is checked in both directions: 0 before a reply exists, set after the write, and 0
    // again once the clear has dropped the reply.
    EXPECT_EQ(core.read_stb(), std::make_pair(0u, 0u));
    EXPECT_EQ(core.write("*IDN?\n"), 0u);
    EXPECT_EQ(core.read_stb(), std::make_pair(0u, mav));
    EXPECT_EQ(core.clear(), 0u);
    EXPECT_EQ(core.read_stb(), std::make_pair(0u, 0u));
    EXPECT_EQ(core.read().first, vxi11::error_io_timeout);  // the reply went with the clear

    // A second exchange proves that the clear left the link usable, and that reading a reply
    // lowers the bit just as clearing does.
    EXPECT_EQ(core.write("*IDN?\n"), 0u);
    EXPECT_EQ(core.read(), std::make_pair(0u, std::string("ACME,DMM,1,1.0\n")));
    EXPECT_EQ(core.read_stb(), std::make_pair(0u, 0u));
}

}  // namespace
