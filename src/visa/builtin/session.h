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

// A session over a byte stream whose replies end at LF (serial lines, raw sockets). Nothing on
// the line says which command a reply answers, so after a read timed out or overran, the session
// is out of step: before it sends again, it drops what arrives until the late reply has ended and
// the line has gone quiet. Where that cannot be made sure of, the command fails rather than take
// another command's reply.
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

private:
    // Drops input until the line is back in step; fails when it keeps talking for a whole timeout.
    void catch_up();
    // After a reply that may have been a late one: more input right behind it means it was.
    void check_reply_stands_alone();
    std::chrono::milliseconds quiet_period() const;

    bool out_of_step_ = false;
    std::size_t unfinished_replies_ = 0;  // replies owed to commands whose reads gave up
    bool reply_in_doubt_ = false;         // an owed reply never came, and may still come
};

}  // namespace visa::builtin
