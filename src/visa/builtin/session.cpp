#include "visa/builtin/session.h"

#include <string>

namespace visa::builtin {

void refuse_baud_rate(std::optional<std::uint32_t> baud_rate) {
    if (baud_rate)
        throw Error(status::VI_ERROR_NSUP_ATTR,
                    "a baud rate (" + std::to_string(*baud_rate) + ") applies to serial resources only");
}

LineSession::LineSession(Stream stream, std::chrono::milliseconds timeout)
    : stream_(std::move(stream)), timeout_(timeout) {}

void LineSession::write_bytes(std::string_view bytes) {
    // A reply that came after its query timed out must not answer this command.
    stream_.discard_input();
    stream_.write_all(bytes, Deadline(timeout_));
}

std::string LineSession::read_message() {
    return stream_.read_line(max_message_size, Deadline(timeout_));
}

}  // namespace visa::builtin
