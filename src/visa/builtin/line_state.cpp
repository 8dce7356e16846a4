#include "visa/builtin/line_state.h"

namespace visa::builtin {

void LineState::owe_unknown_reply() {
    ++unknown_replies_owed;
    identity_owed_before_unknown = identity_replies_owed;
    identity_in_since_unknown = 0;
}

void LineState::cut_line() {
    mid_line = true;
    // Nothing owed comes before the rest of the line: any identity reply in is after it.
    if (unknown_replies_owed++ == 0) {
        identity_owed_before_unknown = 0;
        identity_in_since_unknown = 0;
    }
}

void LineState::identity_reply_in() {
    // None owed: the text is another command's after all, as far as counting goes.
    if (identity_replies_owed == 0) return unknown_reply_in();
    --identity_replies_owed;
    // More identity replies in than were owed before the last unknown one: one of them answers a
    // command sent after it, and an instrument answering in turn has sent or lost every reply
    // older than that. Lost replies never make this count reach too far, so it holds after a
    // restart as well.
    if (unknown_replies_owed > 0 && ++identity_in_since_unknown > identity_owed_before_unknown)
        unknown_replies_owed = 0;
}

void LineState::unknown_reply_in() {
    if (unknown_replies_owed > 0) --unknown_replies_owed;
}

}  // namespace visa::builtin
