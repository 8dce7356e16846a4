#pragma once
// What the built-in transports' sessions share.

#include "visa/builtin/stream.h"
#include "visa/visa.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace visa::builtin {

// No reply may be longer than this; a longer one fails rather than filling memory.
inline constexpr std::size_t max_message_size = 1 << 20;

// A speed belongs to serial resources only: fails with VI_ERROR_NSUP_ATTR when one is given.
void refuse_baud_rate(std::optional<std::uint32_t> baud_rate);

// A session over a byte stream whose replies end at LF (serial lines, raw sockets). Nothing on
// the line says which command a reply answers; only their order does. After a read timed out or
// overran, the session is out of step: a reply still on its way would answer the next query.
// Before its next query it sends "*IDN?" as a probe and drops every line up to the probe's reply,
// which it knows from the identity query it answered in step. It counts the identity-like replies
// still owed (probes, and identity queries that gave up), so a late one is never taken for the
// probe's; once the last is in, nothing older can follow. Until then its queries fail unsent, at
// any lateness: no wait here decides what a reply answers.
class LineSession : public Session {
public:
    LineSession(Stream stream, std::chrono::milliseconds timeout);
    ~LineSession() override { LineSession::close(); }
    void close() override { stream_.close(); }
    bool in_step() const override { return in_step_; }

protected:
    void begin_query() override;
    void write_bytes(std::string_view bytes) override;
    std::string read_message() override;

    Stream stream_;
    std::chrono::milliseconds timeout_;

private:
    // Drops what came unasked; a line cut in the middle puts the session out of step.
    void drop_unasked_input();
    // A command went out that may still be answered out of turn.
    void fall_out_of_step(bool identity_like);
    // Probes and reads until the last identity-like reply owed is in; fails unsent otherwise.
    void resynchronise();
    // One line of what arrives while resynchronising; true when it reads like the identity.
    bool next_line_is_identity(const Deadline& deadline);

    bool in_step_ = true;
    bool query_begun_ = false;       // between begin_query and the read of its reply
    bool identity_query_ = false;    // the command being answered is "*IDN?"
    std::optional<std::string> identity_;  // the reply to "*IDN?" while in step
    std::size_t identity_replies_owed_ = 0;
    bool probe_needed_ = false;      // something that may be answered went out after the last probe
    bool mid_line_ = false;          // the next LF ends the rest of a line cut short
};

}  // namespace visa::builtin
