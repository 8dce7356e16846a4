/*
 * Plays a lab of VISA instruments in memory and records the calls made to it. One LabState is
 * shared by the FakeInstruments object that configures and inspects it, the resource managers its
 * factory makes, and the sessions they open. Sessions look their instrument up by name at each
 * operation, so a change or removal in mid-session shows at the next one. Functions ending in
 * `_locked` expect the caller to hold the mutex.
 */
#include "support/fake_instruments.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace fake {

struct LabState {
    std::mutex mutex;  // guards everything below
    std::vector<Instrument> instruments;
    std::optional<visa::Status> find_failure;
    std::vector<Call> calls;
    // The first session gets number 1, which leaves 0 in a Call to mean that no session belongs to
    // it.
    int opened = 0;  // sessions ever opened, for their numbers
    std::size_t live = 0;
    std::map<std::string, int, std::less<>> awaiting_reply;  // resource -> session that wrote last
    // Counts the writes to a resource made while another session's message there was still unread.
    std::size_t overlaps = 0;

    // The pointer leads into the vector, which set_instruments replaces, so it is good only while
    // the lock is held. With duplicate names the first one is found.
    Instrument* find_locked(std::string_view name) {
        const auto it = std::find_if(instruments.begin(), instruments.end(),
                                     [&](const Instrument& i) { return i.resource_name == name; });
        return it == instruments.end() ? nullptr : &*it;
    }

    // Records the failure on `call` and throws it.
    [[noreturn]] static void fail_locked(Call& call, visa::Status status, const std::string& description) {
        // Set before the throw, so the record shows the failure. `call` refers to an element of
        // the shared list, hence the lock must still be held.
        call.status = status;
        throw visa::Error(status, description);
    }
};

namespace {

constexpr const char* timeout_text = "Timeout expired before operation completed.";

// Optionals are compared, so a session opened without a baud rate is answered only if the list
// holds an empty entry.
bool answers_at(const Instrument& instrument, std::optional<std::uint32_t> baud_rate) {
    const auto& rates = instrument.answering_baud_rates;
    return std::find(rates.begin(), rates.end(), baud_rate) != rates.end();
}

class FakeSession final : public visa::Session {
public:
    FakeSession(std::shared_ptr<LabState> lab, std::string resource, std::optional<std::uint32_t> baud_rate, int id)
        : lab(std::move(lab)), resource(std::move(resource)), baud_rate(baud_rate), id(id) {}

    ~FakeSession() override {
        try {
            close();
        } catch (const std::exception&) {
            // A release never fails; the record shows the failed close.
        }
    }

    void close() override {
        if (closed) return;
        // Set before anything can throw: a close that fails still counts as closed, and the
        // destructor does not record a second one. The count of live sessions falls in either
        // case.
        closed = true;
        std::lock_guard lock(lab->mutex);
        --lab->live;
        Call& call = record_locked(Call::Kind::close, "");
        const Instrument* instrument = lab->find_locked(resource);
        if (instrument && instrument->close_fails)
            LabState::fail_locked(call, visa::status::VI_ERROR_CLOSING_FAILED, "Unable to deallocate the session.");
    }

protected:
    void write_bytes(std::string_view bytes) override {
        std::string text(bytes);
        // Only a full "\r\n" is cut, once: "MEAS?\r\n" is recorded and looked up as "MEAS?", while
        // a lone "\n" stays part of the text.
        if (text.ends_with("\r\n")) text.resize(text.size() - 2);
        std::lock_guard lock(lab->mutex);
        Call& call = record_locked(Call::Kind::write, text);
        // Marks this session as the one awaiting a reply. If session 1 writes and session 2 writes
        // before 1 has read, one overlap is counted and the mark passes to 2. Writing twice in the
        // same session is no overlap.
        const auto [awaiting, first] = lab->awaiting_reply.try_emplace(resource, id);
        if (!first && awaiting->second != id) ++lab->overlaps;
        awaiting->second = id;
        // An unread earlier message is lost here. As the new one is stored only at the end, a
        // write that fails leaves nothing pending and the next read times out.
        pending = std::nullopt;
        if (closed) LabState::fail_locked(call, visa::status::VI_ERROR_INV_OBJECT, "The session is closed.");
        const Instrument* instrument = lab->find_locked(resource);
        if (!instrument) LabState::fail_locked(call, visa::status::VI_ERROR_CONN_LOST, "The connection was lost.");
        // The identity query gets through even when writes are set to fail.
        if (instrument->write_fails && text != "*IDN?")
            LabState::fail_locked(call, visa::status::VI_ERROR_IO, "Could not perform operation because of I/O error.");
        pending = std::move(text);
    }

    std::string read_message() override {
        std::chrono::microseconds delay{0};
        std::function<void(const std::string&)> before_reply;
        {
            // The lock is held just long enough to copy the delay and the hook. Sleeping under it
            // would stall the other sessions, and a hook that calls back into FakeInstruments
            // would deadlock on the mutex.
            std::lock_guard lock(lab->mutex);
            if (const Instrument* instrument = lab->find_locked(resource)) {
                delay = instrument->reply_delay;
                // The hook receives the pending message, so without one it is not called.
                if (pending) before_reply = instrument->before_reply;
            }
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (before_reply) before_reply(*pending);
        std::lock_guard lock(lab->mutex);
        const auto awaiting = lab->awaiting_reply.find(resource);
        // The mark is removed only if it is still this session's own; after an overlap it belongs
        // to the later writer. This happens even when the read then fails.
        if (awaiting != lab->awaiting_reply.end() && awaiting->second == id) lab->awaiting_reply.erase(awaiting);
        // Reading without a written message is recorded as a query with empty text and times out.
        if (!pending) {
            Call& call = record_locked(Call::Kind::query, "");
            LabState::fail_locked(call, visa::status::VI_ERROR_TMO, timeout_text);
        }
        // Taking the message out means it is answered once; another read without a new write times
        // out.
        const std::string text = std::exchange(pending, std::nullopt).value();
        Call& call = query_record_locked(text);
        // Looked up afresh, because the instrument may have been changed or removed during the
        // delay or by the hook.
        const Instrument* instrument = lab->find_locked(resource);
        if (!instrument) LabState::fail_locked(call, visa::status::VI_ERROR_CONN_LOST, "The connection was lost.");
        // The order decides who still answers: a wrong baud rate silences the identity too,
        // whereas query_times_out spares it.
        if (!answers_at(*instrument, baud_rate)) LabState::fail_locked(call, visa::status::VI_ERROR_TMO, timeout_text);
        if (text == "*IDN?") return instrument->identity;
        if (instrument->query_times_out) LabState::fail_locked(call, visa::status::VI_ERROR_TMO, timeout_text);
        const auto reply = instrument->replies.find(text);
        return reply != instrument->replies.end() ? reply->second : instrument->default_reply;
    }

private:
    // The write of this query becomes the query; a new record if the record was cleared since.
    Call& query_record_locked(const std::string& text) {
        // Walks back to this session's newest record, passing over those of others. Changing it in
        // place keeps the query where the write happened: with writes by sessions 1 and 2, a read
        // by 1 turns the first entry into a query and leaves the second.
        for (auto it = lab->calls.rbegin(); it != lab->calls.rend(); ++it) {
            if (it->session != id) continue;
            if (it->kind != Call::Kind::write) break;
            it->kind = Call::Kind::query;
            return *it;
        }
        return record_locked(Call::Kind::query, text);
    }

    Call& record_locked(Call::Kind kind, std::string text) {
        // The baud rate stays empty here; only the record of an open carries it.
        return lab->calls.emplace_back(Call{kind, resource, std::move(text), std::nullopt, id});
    }

    const std::shared_ptr<LabState> lab;
    const std::string resource;
    const std::optional<std::uint32_t> baud_rate;
    const int id;
    // Used by one thread at a time, like any session.
    bool closed = false;
    std::optional<std::string> pending;  // written and not yet read
};

class FakeResourceManager final : public visa::ResourceManager {
public:
    explicit FakeResourceManager(std::shared_ptr<LabState> lab) : lab(std::move(lab)) {}

    std::vector<std::string> find_resources(std::string_view expression) override {
        std::lock_guard lock(lab->mutex);
        // The expression is recorded in the resource field but does not filter: each instrument's
        // name is returned.
        Call& call = lab->calls.emplace_back(Call{Call::Kind::find, std::string(expression), "", std::nullopt, 0});
        if (lab->find_failure)
            LabState::fail_locked(call, *lab->find_failure,
                                  "Insufficient location information or the requested device or resource is "
                                  "not present in the system.");
        std::vector<std::string> names;
        for (const Instrument& instrument : lab->instruments) names.push_back(instrument.resource_name);
        return names;
    }

    std::shared_ptr<visa::Session> open(std::string_view resource_name,
                                        std::optional<std::uint32_t> baud_rate) override {
        std::lock_guard lock(lab->mutex);
        Call& call =
            lab->calls.emplace_back(Call{Call::Kind::open, std::string(resource_name), "", baud_rate, 0});
        const Instrument* instrument = lab->find_locked(resource_name);
        if (!instrument || instrument->open_fails)
            LabState::fail_locked(call, visa::status::VI_ERROR_RSRC_NFOUND,
                                  "Insufficient location information or the requested device or resource is "
                                  "not present in the system.");
        // A baud rate makes sense only for serial resources, whose names begin with ASRL; for
        // others the open fails.
        if (baud_rate && !resource_name.starts_with("ASRL"))
            LabState::fail_locked(call, visa::status::VI_ERROR_NSUP_ATTR,
                                  "The specified attribute is not defined or supported by the referenced session.");
        // Numbers go only to opens that succeed, so a failed one keeps 0 and is printed without a
        // number.
        call.session = ++lab->opened;
        ++lab->live;
        return std::make_shared<FakeSession>(lab, std::string(resource_name), baud_rate, call.session);
    }

private:
    const std::shared_ptr<LabState> lab;
};

const char* kind_word(Call::Kind kind) {
    switch (kind) {
    case Call::Kind::find: return "find";
    case Call::Kind::open: return "open";
    case Call::Kind::write: return "write";
    case Call::Kind::query: return "query";
    case Call::Kind::close: return "close";
    }
    return "?";
}

}  // namespace

// Gives texts such as "open#1 ASRL3::INSTR @9600" or "query#1 ASRL3::INSTR MEAS?", with " failed"
// at the end for a status other than success.
std::string Call::str() const {
    std::string out = kind_word(kind);
    if (session > 0) out += "#" + std::to_string(session);
    out += " " + resource;
    if (baud_rate) out += " @" + std::to_string(*baud_rate);
    if (kind == Kind::write || kind == Kind::query) out += " " + text;
    if (status != visa::status::VI_SUCCESS) out += " failed";
    return out;
}

FakeInstruments::FakeInstruments() : state(std::make_shared<LabState>()) {}

FakeInstruments::FakeInstruments(std::vector<Instrument> instruments) : FakeInstruments() {
    set_instruments(std::move(instruments));
}

visa::ResourceManagerFactory FakeInstruments::factory() const {
    // The lambda holds the shared state and not this object, so managers and sessions may outlive
    // the FakeInstruments that made them.
    return [lab = state] { return std::make_unique<FakeResourceManager>(lab); };
}

void FakeInstruments::set_instruments(std::vector<Instrument> instruments) {
    std::lock_guard lock(state->mutex);
    state->instruments = std::move(instruments);
}

void FakeInstruments::update(const std::string& resource_name, const std::function<void(Instrument&)>& change) {
    std::lock_guard lock(state->mutex);
    // `change` runs under the lock, so it must not call methods of this object. An unknown name is
    // ignored.
    if (Instrument* instrument = state->find_locked(resource_name)) change(*instrument);
}

void FakeInstruments::set_find_failure(std::optional<visa::Status> status) {
    std::lock_guard lock(state->mutex);
    state->find_failure = status;
}

std::vector<Call> FakeInstruments::calls() const {
    std::lock_guard lock(state->mutex);
    return state->calls;
}

std::vector<std::string> FakeInstruments::call_strings() const {
    std::vector<std::string> out;
    // calls() returns a copy taken under the lock, so the formatting runs without it.
    for (const Call& call : calls()) out.push_back(call.str());
    return out;
}

std::size_t FakeInstruments::count(Call::Kind kind) const {
    std::lock_guard lock(state->mutex);
    // A write whose reply was read has become a query, so counting writes finds only those not
    // read.
    return std::count_if(state->calls.begin(), state->calls.end(), [&](const Call& c) { return c.kind == kind; });
}

std::size_t FakeInstruments::count(Call::Kind kind, std::string_view text) const {
    std::lock_guard lock(state->mutex);
    return std::count_if(state->calls.begin(), state->calls.end(),
                         [&](const Call& c) { return c.kind == kind && c.text == text; });
}

void FakeInstruments::clear_calls() {
    std::lock_guard lock(state->mutex);
    // Only the record is emptied; session numbers, live sessions and overlaps carry on.
    state->calls.clear();
}

std::size_t FakeInstruments::live_sessions() const {
    std::lock_guard lock(state->mutex);
    return state->live;
}

std::size_t FakeInstruments::overlapping_exchanges() const {
    std::lock_guard lock(state->mutex);
    return state->overlaps;
}

Instrument supply() {
    Instrument instrument;
    instrument.resource_name = "USB0::0x1AB1::0x0E11::SN000123::INSTR";
    instrument.identity = "ACME,PS-1,SN000123,1.0\n";
    // The replies include a blank line and a number padded with blanks and "\r\n", for callers
    // that trim what they read.
    instrument.replies = {{"MEAS:VOLT?", "+1.250000E+01\n"}, {"BLANK?", "\n"}, {"PADDED?", " 1.5 \r\n"}};
    return instrument;
}

}  // namespace fake
