/*
 * Assembles an RPC record from its fragments, each a header with a length and a last-fragment flag
 * followed by that many bytes. Bytes beyond the record stay in `input`, so the caller must pass
 * the same string for the next record on that connection.
 */
#include "sim/rpc_record.h"

#include "visa/builtin/rpc.h"

namespace sim {

namespace rpc = visa::builtin::rpc;

std::optional<std::string> read_rpc_record(Connection& connection, std::string& input, std::size_t max_size) {
    std::string record;
    for (;;) {
        while (input.size() < rpc::fragment_header_size)
            if (!connection.receive(input)) return std::nullopt;
        const rpc::FragmentHeader header = rpc::parse_fragment_header(input);
        // Checked on the announced length, before waiting for the fragment's body. With a limit of
        // 65536 and 60000 bytes gathered, a fragment of 6000 is refused.
        if (record.size() + header.length > max_size) return std::nullopt;
        while (input.size() < rpc::fragment_header_size + header.length)
            if (!connection.receive(input)) return std::nullopt;
        record += input.substr(rpc::fragment_header_size, header.length);
        input.erase(0, rpc::fragment_header_size + header.length);
        if (header.last) return record;
    }
}

}  // namespace sim
