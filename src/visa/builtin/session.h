#pragma once
// What the built-in transports' sessions share.

#include "visa/builtin/stream.h"
#include "visa/visa.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace visa::builtin {

// No reply may be longer than this; a longer one fails rather than filling memory.
inline constexpr std::size_t max_message_size = 1 << 20;

// A speed belongs to serial resources only: fails with VI_ERROR_NSUP_ATTR when one is given.
void refuse_baud_rate(std::optional<std::uint32_t> baud_rate);

// A session over a byte stream whose replies end at LF (serial lines, raw sockets).
class LineSession : public Session {
public:
    LineSession(Stream stream, std::chrono::milliseconds timeout);
    ~LineSession() override { LineSession::close(); }
    void close() override { stream_.close(); }

protected:
    void write_bytes(std::string_view bytes) override;
    std::string read_message() override;

    Stream stream_;
    std::chrono::milliseconds timeout_;
};

}  // namespace visa::builtin
