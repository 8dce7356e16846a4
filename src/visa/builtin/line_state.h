#pragma once
// What a line session knows of the replies still to come on its line, and where a serial line
// keeps it between sessions: a session closes, the instrument still owes what it owed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace visa::builtin {

// Nothing on the line says which command a reply answers; the instrument answers in turn, and
// switched off or restarted it may lose replies, but it never answers a command after one sent
// later. Replies are told apart by text where it is known: the identity reply (what "*IDN?"
// answers) is one text, and no other command's reply is that text. Every other reply is of
// unknown text.
struct LineState {
    std::optional<std::string> identity;  // the reply to "*IDN?", from a reply that answered it
    // Identity replies not in yet: to "*IDN?" (or a compound holding it) that gave up or was never
    // read, and to probes. Each one may still come, or have been lost.
    std::size_t identity_replies_owed = 0;
    // Replies of unknown text not in yet: to other commands, and the rest of a line cut short.
    std::size_t unknown_replies_owed = 0;
    // Since the last unknown reply came to be owed: the identity replies owed before it, and
    // those in after it.
    std::size_t identity_owed_before_unknown = 0;
    std::size_t identity_in_since_unknown = 0;
    bool mid_line = false;  // the next LF ends the rest of a line cut short

    bool in_step() const { return identity_replies_owed == 0 && unknown_replies_owed == 0 && !mid_line; }
    // A command just sent will be answered after everything owed.
    void owe_identity_reply() { ++identity_replies_owed; }
    void owe_unknown_reply();
    // The line was cut in the middle: its rest comes before everything owed.
    void cut_line();
    void identity_reply_in();
    void unknown_reply_in();
};

// One line as every session open on it sees it.
struct SharedLine {
    std::mutex mutex;  // guards the fields below; never held across I/O
    LineState state;
    std::string unread;  // received by a session that closed, read by none yet
};

}  // namespace visa::builtin
