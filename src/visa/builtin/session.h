#pragma once
// What the built-in transports' sessions share.

#include "visa/builtin/line_state.h"
#include "visa/builtin/stream.h"
#include "visa/visa.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
// What is owed is counted by kind (see LineState). While only identity replies are owed, a query
// goes out at once: an identity query takes any reply, as they are all the same text, and any
// other takes the first reply that is not the identity, as nothing older can be anything else.
// While a reply of unknown text is owed, a query first sends "*IDN?" as a probe and drops every
// line until an identity reply in proves the unknown ones are past; until then its queries fail
// unsent, at any lateness: no wait here decides what a reply answers. A serial line's state
// belongs to the device, not the session, so a session opened again starts from it.
class LineSession : public Session {
public:
    // `line` is shared by every session on one serial device; a socket has one of its own, as a
    // new connection carries no old replies.
    LineSession(Stream stream, std::chrono::milliseconds timeout,
                std::shared_ptr<SharedLine> line = std::make_shared<SharedLine>());
    ~LineSession() override { LineSession::close(); }
    void close() override;
    bool in_step() const override { return state_.in_step(); }

protected:
    void begin_query() override;
    void write_bytes(std::string_view bytes) override;
    std::string read_message() override;

    Stream stream_;
    std::chrono::milliseconds timeout_;

private:
    struct Line {
        std::string text;
        bool rest_of_cut_line = false;  // then `text` holds its last bytes only
    };

    // Runs one step of an exchange on this session's copy of the line's state: brought up to
    // date before, handed back after, whatever happens.
    template <class Step>
    auto on_line(Step step);
    void adopt();
    void hand_back();
    void forget_line();

    // Drops what came unasked; a line cut in the middle puts the session out of step.
    void drop_unasked_input();
    void owe_reply_to(const std::string& command);
    // Probes and reads until no reply of unknown text can still come; fails unsent otherwise.
    void resynchronise();
    void send_probe();
    // The reply to the query just sent, past the identity replies owed before it.
    std::string read_reply(const Deadline& deadline);
    Line next_line(const Deadline& deadline);
    bool is_identity(const Line& line) const { return state_.identity && line.text == *state_.identity; }

    std::shared_ptr<SharedLine> line_;
    LineState state_;
    bool query_begun_ = false;    // between begin_query and the read of its reply
    std::string query_command_;   // the query being answered, upper case, with its CR LF
};

}  // namespace visa::builtin
