// A VISA library over simulated instruments, for testing the system backend and everything
// above it. The bench is described by the JSON file named by FAKEVISA_CONFIG, read at every
// viOpenDefaultRM; every call is appended as one line to the file named by FAKEVISA_LOG.
// The file format and the log lines are described in README.md beside this file.

#include "visa/fakevisa/export.h"
#include "visa/visa.h"
#include "visa/visa_c.h"

#include <nlohmann/json.hpp>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace visa::c;
namespace st = visa::status;

namespace {

// One entry of the bench description. A fault is a plain string that the calls below look up with
// has(), so a name that no call asks for changes nothing.
struct Instrument {
    std::string resource;
    std::optional<ViAttrState> baud;  // serial: the only speed it answers at
    std::optional<std::string> idn;   // reply to "*IDN?"; none: no reply
    std::map<std::string, std::string> replies;
    std::set<std::string> faults;
    std::chrono::milliseconds open_time{0};  // how long viOpen takes

    // Decided by the resource name alone, in either case. It governs three things: whether the
    // speed matters, whether the speed can be set, and whether a read stops at a line feed.
    bool serial() const {
        return resource.size() >= 4 && strncasecmp(resource.c_str(), "ASRL", 4) == 0;
    }
    bool has(const char* fault) const { return faults.count(fault) != 0; }
};

// Not changed after loading. A resource manager shares it with its sessions, so a new description
// reaches only managers opened later.
struct Bench {
    std::vector<Instrument> instruments;
    std::size_t max_read = 0;  // 0: no limit beyond the caller's count
    std::size_t max_write = 0;
    std::chrono::milliseconds find_time{0};  // how long viFindRsrc takes
};

struct ResourceManagerObject {};

struct FindListObject {
    ViSession rm;
    std::vector<std::string> names;
    // Starts at 1 because viFindRsrc itself hands out names[0]; viFindNext goes on from the second
    // name.
    std::size_t next = 1;
};

// One open connection, with its own speed, partial input and waiting replies. Two sessions on one
// resource therefore never see each other's replies, and a speed set in one is gone when the
// resource is opened again.
struct SessionObject {
    SessionObject(ViSession rm, std::shared_ptr<const Bench> bench, Instrument instrument)
        : rm(rm), bench(std::move(bench)), instrument(std::move(instrument)) {}

    ViSession rm;
    std::shared_ptr<const Bench> bench;
    Instrument instrument;
    ViAttrState baud = 9600;         // the serial default
    std::string input;               // written bytes not yet ending in a line feed
    std::deque<std::string> output;  // replies waiting to be read, one message each
};

using Object = std::variant<ResourceManagerObject, FindListObject, SessionObject>;

// Guards everything below: the library may be called from several threads at once.
std::mutex state_mutex;
// Resource managers, find lists and sessions share one range of handles; the variant tells them
// apart. Each resource manager here has an entry under the same handle in benches, and the two are
// added and removed together, which is what lets benches.at(rm) succeed after the handle was
// checked.
std::map<ViObject, Object> objects;
std::map<ViSession, std::shared_ptr<const Bench>> benches;  // per resource manager
// Incremented before use, so the first handle is 1. Numbers are not given out again after a close,
// so a stale handle is reported as invalid instead of reaching a newer object.
ViObject last_handle = 0;
// Calls whose time passes outside state_mutex, so that other calls run meanwhile.
std::map<ViSession, int> opens_under_way;  // per resource manager
// A multiset, because a breach of the contract is noted but not prevented: the same name can be in
// here twice, and each open must take away only its own entry.
std::multiset<std::string> names_opening;  // lower case
std::multiset<ViSession> finds_under_way;  // per resource manager

const std::map<ViStatus, std::pair<const char*, const char*>>& status_texts() {
    static const std::map<ViStatus, std::pair<const char*, const char*>> texts{
        {st::VI_SUCCESS, {"VI_SUCCESS", "Operation completed successfully."}},
        {st::VI_SUCCESS_TERM_CHAR,
         {"VI_SUCCESS_TERM_CHAR", "The specified termination character was read."}},
        {st::VI_SUCCESS_MAX_CNT,
         {"VI_SUCCESS_MAX_CNT", "The number of bytes read is equal to the input count."}},
        {st::VI_ERROR_SYSTEM_ERROR, {"VI_ERROR_SYSTEM_ERROR", "Unknown system error."}},
        {st::VI_ERROR_INV_OBJECT,
         {"VI_ERROR_INV_OBJECT", "The given session or object reference is invalid."}},
        {st::VI_ERROR_INV_EXPR, {"VI_ERROR_INV_EXPR", "Invalid expression specified for search."}},
        {st::VI_ERROR_RSRC_NFOUND,
         {"VI_ERROR_RSRC_NFOUND",
          "Insufficient location information or resource not present in the system."}},
        {st::VI_ERROR_TMO, {"VI_ERROR_TMO", "Timeout expired before operation completed."}},
        {st::VI_ERROR_CLOSING_FAILED,
         {"VI_ERROR_CLOSING_FAILED",
          "Unable to deallocate the previously allocated data structures."}},
        {st::VI_ERROR_NSUP_ATTR,
         {"VI_ERROR_NSUP_ATTR",
          "The specified attribute is not defined or supported by the referenced session."}},
        {st::VI_ERROR_NLISTENERS, {"VI_ERROR_NLISTENERS", "No listeners condition is detected."}},
        {st::VI_ERROR_CONN_LOST, {"VI_ERROR_CONN_LOST", "The connection for the given session has been lost."}},
    };
    return texts;
}

// A code without an entry in the table is logged as its decimal number, so the log line is still
// complete.
std::string name_of(ViStatus code) {
    const auto found = status_texts().find(code);
    return found != status_texts().end() ? found->second.first : std::to_string(code);
}

// Keeps a call on one log line whatever bytes it carries: "*IDN?" with a line feed is logged as
// "*IDN?\n" with a backslash and an n, and byte 0x80 as \x80. The casts to unsigned char matter
// where char is signed, since 0x80 would otherwise be negative and print with leading FFs.
std::string escaped(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Appends one line to the call log. Called with state_mutex held.
void note(const std::string& line) {
    if (const char* path = std::getenv("FAKEVISA_LOG"); path && *path) {
        // Opened and closed for each line, so the text has reached the file by the time the call
        // returns and a test can read it while the library stays loaded.
        std::ofstream log(path, std::ios::app | std::ios::binary);
        log << line << '\n';
    }
}

// Appends "<call> -> <STATUS>[ <results>]" to the call log. Called with state_mutex held.
ViStatus record(const std::string& call, ViStatus code, const std::string& results = "") {
    note(call + " -> " + name_of(code) + (results.empty() ? "" : " ") + results);
    return code;
}

// Without a path, or with an empty one, the bench has no instruments and no limits. An unreadable
// file, malformed JSON or an entry without "resource" throws, which guarded() turns into
// VI_ERROR_SYSTEM_ERROR for the caller of viOpenDefaultRM. The other keys are optional.
Bench load_bench() {
    Bench bench;
    const char* path = std::getenv("FAKEVISA_CONFIG");
    if (!path || !*path) return bench;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    const auto config = nlohmann::json::parse(in);
    bench.max_read = config.value("max_read", std::size_t{0});
    bench.max_write = config.value("max_write", std::size_t{0});
    bench.find_time = std::chrono::milliseconds(config.value("find_ms", 0));
    for (const auto& entry : config.value("instruments", nlohmann::json::array())) {
        Instrument instrument;
        instrument.resource = entry.at("resource").get<std::string>();
        if (entry.contains("baud")) instrument.baud = entry.at("baud").get<ViAttrState>();
        if (entry.contains("idn")) instrument.idn = entry.at("idn").get<std::string>();
        instrument.replies = entry.value("replies", std::map<std::string, std::string>{});
        instrument.faults = entry.value("faults", std::set<std::string>{});
        instrument.open_time = std::chrono::milliseconds(entry.value("open_ms", 0));
        bench.instruments.push_back(std::move(instrument));
    }
    return bench;
}

bool same_letter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// VISA expression match, case-insensitive: "?" one character, "*" any run, "[...]" one
// character of the set. Returns nullopt for an unclosed bracket.
std::optional<bool> matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    switch (pattern[0]) {
        case '*':
            // Tries each length for the run, the empty one first, until the rest of the pattern
            // fits. For "A*L" against "ASRL" the runs "" and "S" fail and "SR" leaves "L", which
            // matches. An unclosed bracket ends the search at once, as no other length could mend
            // the pattern.
            for (std::size_t skip = 0; skip <= name.size(); ++skip) {
                const auto rest = matches(pattern.substr(1), name.substr(skip));
                if (!rest || *rest) return rest;
            }
            return false;
        case '?':
            if (name.empty()) return false;
            return matches(pattern.substr(1), name.substr(1));
        case '[': {
            const auto close = pattern.find(']', 1);
            if (close == std::string_view::npos) return std::nullopt;
            const auto set = pattern.substr(1, close - 1);
            if (name.empty()) return false;
            const bool in_set = std::any_of(set.begin(), set.end(),
                                            [&](char c) { return same_letter(c, name[0]); });
            if (!in_set) return false;
            return matches(pattern.substr(close + 1), name.substr(1));
        }
        default:
            if (name.empty() || !same_letter(pattern[0], name[0])) return false;
            return matches(pattern.substr(1), name.substr(1));
    }
}

// Gives null both for an unknown handle and for one of another kind, so a find list passed to
// viRead is refused like a closed session. Call it with state_mutex held; the pointer is good
// until that object is erased.
template <typename Kind>
Kind* find_object(ViObject handle) {
    const auto found = objects.find(handle);
    return found == objects.end() ? nullptr : std::get_if<Kind>(&found->second);
}

// The buffer must have room for the text and its zero byte, at most VI_FIND_BUFLEN characters
// together; longer text is cut. viStatusDesc uses this for its descriptions too.
void copy_name(ViChar* buffer, const std::string& name) {
    const std::size_t length = std::min<std::size_t>(name.size(), VI_FIND_BUFLEN - 1);
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
}

// A complete line from the host: queue the instrument's answer, if it has one at this speed.
void take_command(SessionObject& session, std::string command) {
    // viWrite has cut the line at the line feed, so a host that ends its lines with CR LF leaves a
    // carriage return here, which would keep "*IDN?" from matching.
    if (command.ends_with("\r")) command.pop_back();
    const Instrument& instrument = session.instrument;
    // At the wrong speed the command vanishes without an error, and the next read finds nothing
    // and times out. An instrument without "baud" answers at any speed.
    if (instrument.serial() && instrument.baud && *instrument.baud != session.baud) return;
    if (command == "*IDN?" && instrument.idn) {
        std::string idn = *instrument.idn;
        if (instrument.has("empty_idn")) {
            // Still queued as a message: the read then succeeds with zero bytes, which differs
            // from the timeout of an instrument without an identity.
            idn.clear();
        } else if (instrument.has("short_idn")) {
            const auto first = idn.find(',');
            const auto second = first == std::string::npos ? first : idn.find(',', first + 1);
            // Keeps the first two fields: "ACME,M1,S1,1.0" has its commas at 4, 7 and 10, so the
            // cut at 7 leaves "ACME,M1", and the line feed lost with the tail is put back. A reply
            // with fewer than two commas stays as it is.
            if (second != std::string::npos) idn = idn.substr(0, second) + "\n";
        }
        session.output.push_back(idn);
        return;
    }
    if (const auto reply = instrument.replies.find(command); reply != instrument.replies.end())
        session.output.push_back(reply->second);
}

// Closes an object of any kind. The caller holds state_mutex and writes the log line.
ViStatus close_object(ViObject handle) {
    const auto found = objects.find(handle);
    if (found == objects.end()) return st::VI_ERROR_INV_OBJECT;
    ViStatus result = st::VI_SUCCESS;
    if (std::holds_alternative<ResourceManagerObject>(found->second)) {
        // Closing a resource manager closes everything opened through it.
        for (auto it = objects.begin(); it != objects.end();) {
            const auto* list = std::get_if<FindListObject>(&it->second);
            const auto* session = std::get_if<SessionObject>(&it->second);
            const bool child = (list && list->rm == handle) || (session && session->rm == handle);
            // Erasing from a map leaves other iterators valid, and erase returns the next one, so
            // the walk can go on. The manager is not its own child and stays until the erase at
            // the end, which keeps `found` usable.
            it = child ? objects.erase(it) : std::next(it);
        }
        benches.erase(handle);
    } else if (const auto* session = std::get_if<SessionObject>(&found->second);
               session && session->instrument.has("close_fails")) {
        // Only the status reports the failure; the session is erased all the same, so a second
        // viClose gets VI_ERROR_INV_OBJECT. The fault does not show when the session goes away
        // with its resource manager.
        result = st::VI_ERROR_CLOSING_FAILED;
    }
    objects.erase(handle);
    return result;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The contract a vendor library is taken to have: opens on one resource manager may run at once,
// but not two opens of one resource (a port is taken once), nor two finds on one resource manager
// (a find walks the buses and builds the manager's list). A breach is noted as "overlap: ...";
// opens at once as "at once: viOpen <n>". Called with state_mutex held, as are the ends.
std::chrono::milliseconds begin_open(ViSession rm, const std::string& name) {
    const int at_once = ++opens_under_way[rm];
    if (at_once > 1) note("at once: viOpen " + std::to_string(at_once));
    // Looked up before the name is inserted, or each open would find itself. The names are shared
    // by all resource managers, so opens of one resource through two managers count as an overlap
    // too.
    if (names_opening.contains(name)) note("overlap: viOpen " + escaped(name));
    names_opening.insert(name);
    const auto bench = benches.find(rm);
    // An unknown manager costs no time here; viOpen reports the bad handle after the wait.
    if (bench == benches.end()) return {};
    for (const Instrument& instrument : bench->second->instruments)
        if (lower(instrument.resource) == name) return instrument.open_time;
    return {};
}

void end_open(ViSession rm, const std::string& name) {
    // The entry goes when the count reaches zero, so the map holds only managers with an open
    // under way.
    if (--opens_under_way[rm] == 0) opens_under_way.erase(rm);
    // Erases through the iterator to remove one entry; erasing by value would also drop the entry
    // of another open of the same name that is still running.
    if (const auto found = names_opening.find(name); found != names_opening.end()) names_opening.erase(found);
}

std::chrono::milliseconds begin_find(ViSession rm) {
    // As with the opens, the check comes before the insertion, and the second find is noted but
    // still runs.
    if (finds_under_way.contains(rm)) note("overlap: viFindRsrc " + std::to_string(rm));
    finds_under_way.insert(rm);
    const auto bench = benches.find(rm);
    return bench == benches.end() ? std::chrono::milliseconds{0} : bench->second->find_time;
}

void end_find(ViSession rm) {
    if (const auto found = finds_under_way.find(rm); found != finds_under_way.end()) finds_under_way.erase(found);
}

// No exception may leave a C function.
template <typename Body>
ViStatus guarded(const char* function, Body body) noexcept {
    try {
        // The body runs with the lock held and must not call guarded() again, because std::mutex
        // cannot be locked twice by one thread. When the body throws, this lock is released before
        // the handler starts, so the handler can take it again to write its line.
        std::lock_guard lock(state_mutex);
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fakevisa: %s: %s\n", function, error.what());
        try {
            std::lock_guard lock(state_mutex);
            return record(std::string(function) + " failed: " + error.what(),
                          st::VI_ERROR_SYSTEM_ERROR);
        } catch (...) {
            // Reached when even logging the failure throws; the caller still gets an error status.
            return st::VI_ERROR_SYSTEM_ERROR;
        }
    }
}

}  // namespace

FAKEVISA_EXPORT ViStatus viOpenDefaultRM(ViSession* rm) {
    return guarded("viOpenDefaultRM", [&] {
        // Loaded before a handle is taken, so a bad description leaves no half-made resource
        // manager behind.
        auto bench = std::make_shared<const Bench>(load_bench());
        const ViSession handle = ++last_handle;
        objects.emplace(handle, ResourceManagerObject{});
        benches.emplace(handle, std::move(bench));
        *rm = handle;
        return record("viOpenDefaultRM", st::VI_SUCCESS, std::to_string(handle));
    });
}

// Runs in three locked steps with the wait between the first two outside the lock: announce the
// find, search and record it, then withdraw it. Other calls can run during the wait, which is how
// an overlapping find comes to be noticed. The outer steps only keep the books, so their status is
// dropped and the middle one's is returned.
FAKEVISA_EXPORT ViStatus viFindRsrc(ViSession rm, const ViChar* expression, ViFindList* list,
                                    ViUInt32* count, ViChar* first_name) {
    std::chrono::milliseconds find_time{0};
    guarded("viFindRsrc", [&] {
        find_time = begin_find(rm);
        return st::VI_SUCCESS;
    });
    std::this_thread::sleep_for(find_time);
    const ViStatus result = guarded("viFindRsrc", [&] {
        const std::string call = "viFindRsrc " + std::to_string(rm) + " " + escaped(expression);
        if (count) *count = 0;
        // Checked after the wait, because another thread may have closed the manager meanwhile.
        if (!find_object<ResourceManagerObject>(rm)) return record(call, st::VI_ERROR_INV_OBJECT);
        std::vector<std::string> names;
        for (const Instrument& instrument : benches.at(rm)->instruments) {
            const auto match = matches(expression, instrument.resource);
            if (!match) return record(call, st::VI_ERROR_INV_EXPR);
            if (*match) names.push_back(instrument.resource);
        }
        if (names.empty()) return record(call, st::VI_ERROR_RSRC_NFOUND);
        const ViFindList handle = ++last_handle;
        std::string found;
        for (const auto& name : names) found += " " + escaped(name);
        // The first name has to be copied and the names counted before the vector is moved into
        // the find list below.
        copy_name(first_name, names.front());
        if (count) *count = static_cast<ViUInt32>(names.size());
        if (list) *list = handle;
        objects.emplace(handle, FindListObject{rm, std::move(names)});
        // Logs the handle and then the names, for example: viFindRsrc 1 "ASRL?*" -> VI_SUCCESS 2
        // "ASRL1::INSTR" "ASRL2::INSTR".
        return record(call, st::VI_SUCCESS, std::to_string(handle) + found);
    });
    guarded("viFindRsrc", [&] {
        end_find(rm);
        return st::VI_SUCCESS;
    });
    return result;
}

FAKEVISA_EXPORT ViStatus viFindNext(ViFindList list, ViChar* name) {
    return guarded("viFindNext", [&] {
        const std::string call = "viFindNext " + std::to_string(list);
        auto* found = find_object<FindListObject>(list);
        if (!found) return record(call, st::VI_ERROR_INV_OBJECT);
        // The end of the list is reported as a resource not found, and again on each further call.
        // The list itself stays until it is closed or its resource manager is.
        if (found->next >= found->names.size()) return record(call, st::VI_ERROR_RSRC_NFOUND);
        const std::string& next = found->names[found->next++];
        copy_name(name, next);
        return record(call, st::VI_SUCCESS, escaped(next));
    });
}

// Built like viFindRsrc, with the instrument's open time passing outside the lock so that several
// opens can be under way at once. The name is compared in lower case, so two spellings of one
// resource count as the same port.
FAKEVISA_EXPORT ViStatus viOpen(ViSession rm, const ViChar* name, ViAccessMode mode,
                                ViUInt32 open_timeout, ViSession* session) {
    const std::string opening = lower(name);
    std::chrono::milliseconds open_time{0};
    guarded("viOpen", [&] {
        open_time = begin_open(rm, opening);
        return st::VI_SUCCESS;
    });
    std::this_thread::sleep_for(open_time);
    const ViStatus result = guarded("viOpen", [&] {
        const std::string call = "viOpen " + std::to_string(rm) + " " + escaped(name) + " " +
                                 std::to_string(mode) + " " + std::to_string(open_timeout);
        if (!find_object<ResourceManagerObject>(rm)) return record(call, st::VI_ERROR_INV_OBJECT);
        const auto& bench = benches.at(rm);
        const auto instrument = std::find_if(
            bench->instruments.begin(), bench->instruments.end(),
            [&](const Instrument& i) { return strcasecmp(i.resource.c_str(), name) == 0; });
        // An instrument with "open_fails" gives the same status as one that is not there, but only
        // after its open time has passed.
        if (instrument == bench->instruments.end() || instrument->has("open_fails"))
            return record(call, st::VI_ERROR_RSRC_NFOUND);
        const ViSession handle = ++last_handle;
        objects.emplace(handle, SessionObject(rm, bench, *instrument));
        *session = handle;
        return record(call, st::VI_SUCCESS, std::to_string(handle));
    });
    // Reached after a failed open as well, since guarded() lets no exception through; otherwise
    // the name would stay marked as opening and later opens would be noted as overlaps.
    guarded("viOpen", [&] {
        end_open(rm, opening);
        return st::VI_SUCCESS;
    });
    return result;
}

FAKEVISA_EXPORT ViStatus viSetAttribute(ViObject object, ViAttr attribute, ViAttrState value) {
    return guarded("viSetAttribute", [&] {
        const std::string call = "viSetAttribute " + std::to_string(object) + " " +
                                 (attribute == VI_ATTR_ASRL_BAUD ? std::string("VI_ATTR_ASRL_BAUD")
                                                                 : std::to_string(attribute)) +
                                 " " + std::to_string(value);
        auto* session = find_object<SessionObject>(object);
        if (!session) return record(call, st::VI_ERROR_INV_OBJECT);
        if (attribute != VI_ATTR_ASRL_BAUD || !session->instrument.serial())
            return record(call, st::VI_ERROR_NSUP_ATTR);
        // Any value is accepted. A speed the instrument does not answer at shows only later, when
        // take_command drops the commands.
        session->baud = value;
        return record(call, st::VI_SUCCESS);
    });
}

FAKEVISA_EXPORT ViStatus viWrite(ViSession object, const ViByte* buffer, ViUInt32 count,
                                 ViUInt32* written) {
    return guarded("viWrite", [&] {
        if (written) *written = 0;
        auto* session = find_object<SessionObject>(object);
        // With a max_write of 4, writing "*IDN?" and a line feed takes "*IDN" and reports 4 with
        // VI_SUCCESS; the caller must send the rest itself. The log shows only the bytes taken.
        std::size_t accepted = count;
        if (session && session->bench->max_write)
            accepted = std::min(accepted, session->bench->max_write);
        const std::string bytes(reinterpret_cast<const char*>(buffer), accepted);
        const std::string call = "viWrite " + std::to_string(object) + " " + escaped(bytes);
        if (!session) return record(call, st::VI_ERROR_INV_OBJECT);
        session->input += bytes;
        // One write may complete several commands or none. Each complete line is answered in
        // order, and what follows the last line feed waits in `input` for the next write.
        for (auto end = session->input.find('\n'); end != std::string::npos;
             end = session->input.find('\n')) {
            std::string command = session->input.substr(0, end);
            session->input.erase(0, end + 1);
            take_command(*session, std::move(command));
        }
        if (written) *written = static_cast<ViUInt32>(accepted);
        return record(call, st::VI_SUCCESS, std::to_string(accepted));
    });
}

FAKEVISA_EXPORT ViStatus viRead(ViSession object, ViByte* buffer, ViUInt32 count, ViUInt32* read) {
    return guarded("viRead", [&] {
        const std::string call = "viRead " + std::to_string(object) + " " + std::to_string(count);
        if (read) *read = 0;
        auto* session = find_object<SessionObject>(object);
        if (!session) return record(call, st::VI_ERROR_INV_OBJECT);
        const Instrument& instrument = session->instrument;
        std::size_t limit = count;
        if (session->bench->max_read) limit = std::min(limit, session->bench->max_read);
        // The read faults come before the queue is looked at, so they strike whether or not a
        // reply is waiting, and a waiting reply is not used up.
        if (instrument.has("read_timeout")) return record(call, st::VI_ERROR_TMO);
        if (instrument.has("read_conn_lost")) return record(call, st::VI_ERROR_CONN_LOST);
        if (instrument.has("read_no_listeners")) return record(call, st::VI_ERROR_NLISTENERS);
        // Fills whatever the caller offers and reports that more is to come, each time, so a
        // reader that waits for an end must have a limit of its own.
        if (instrument.has("babble")) {
            std::memset(buffer, 'x', limit);
            if (read) *read = static_cast<ViUInt32>(limit);
            return record(call, st::VI_SUCCESS_MAX_CNT, std::to_string(limit));
        }
        // With nothing queued the timeout is reported at once; no time passes.
        if (session->output.empty()) return record(call, st::VI_ERROR_TMO);
        std::string& message = session->output.front();
        std::size_t length = std::min(limit, message.size());
        // A serial line ends a read at its termination character, the line feed.
        bool term_char = false;
        if (instrument.serial()) {
            const auto line_feed = message.find('\n');
            // The line feed must lie within what this read may take. For "5" and a line feed with
            // a limit of 1, the first read gives "5" with VI_SUCCESS_MAX_CNT and the second gives
            // the line feed with VI_SUCCESS_TERM_CHAR.
            if (line_feed != std::string::npos && line_feed < length) {
                length = line_feed + 1;
                term_char = true;
            }
        }
        const std::string chunk = message.substr(0, length);
        std::memcpy(buffer, chunk.data(), chunk.size());
        if (read) *read = static_cast<ViUInt32>(chunk.size());
        message.erase(0, length);
        // Means that part of the message is left. A message that exactly fills the limit ends with
        // VI_SUCCESS instead, because the test is whether anything remains.
        ViStatus code = st::VI_SUCCESS_MAX_CNT;
        if (term_char)
            code = st::VI_SUCCESS_TERM_CHAR;
        else if (message.empty())
            code = st::VI_SUCCESS;
        // Removed only once it is used up, so one read never joins two replies, and the next read
        // begins with the next reply.
        if (message.empty()) session->output.pop_front();
        return record(call, code, escaped(chunk));
    });
}

FAKEVISA_EXPORT ViStatus viClose(ViObject object) {
    return guarded("viClose", [&] {
        return record("viClose " + std::to_string(object), close_object(object));
    });
}

// The object is only logged, not checked, so a description can be had for a closed handle. An
// unknown code gets a general text and still returns VI_SUCCESS.
FAKEVISA_EXPORT ViStatus viStatusDesc(ViObject object, ViStatus code, ViChar* description) {
    return guarded("viStatusDesc", [&] {
        const auto found = status_texts().find(code);
        const std::string text =
            found != status_texts().end() ? found->second.second : "Unknown status.";
        copy_name(description, text);
        return record("viStatusDesc " + std::to_string(object) + " " + name_of(code),
                      st::VI_SUCCESS);
    });
}

// The exports must keep the signatures the system backend calls them with.
static_assert(std::is_same_v<decltype(&viOpenDefaultRM), viOpenDefaultRM_t>);
static_assert(std::is_same_v<decltype(&viFindRsrc), viFindRsrc_t>);
static_assert(std::is_same_v<decltype(&viFindNext), viFindNext_t>);
static_assert(std::is_same_v<decltype(&viOpen), viOpen_t>);
static_assert(std::is_same_v<decltype(&viSetAttribute), viSetAttribute_t>);
static_assert(std::is_same_v<decltype(&viWrite), viWrite_t>);
static_assert(std::is_same_v<decltype(&viRead), viRead_t>);
static_assert(std::is_same_v<decltype(&viClose), viClose_t>);
static_assert(std::is_same_v<decltype(&viStatusDesc), viStatusDesc_t>);
