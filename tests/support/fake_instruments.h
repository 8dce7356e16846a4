#pragma once
// Simulated instruments behind a resource manager that records every call, so tests can check
// what the agent cost the instruments and which sessions it closed. Thread-safe.

#include "visa/visa.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// One simulated instrument. Serial (accepts a baud rate) when its name begins with "ASRL".
struct Instrument {
    std::string resource_name{};
    std::string identity{};  // reply to "*IDN?", terminator included; "" answers empty
    // Speeds at which it answers (std::nullopt: opened without a speed); at others reads time out.
    std::vector<std::optional<std::uint32_t>> answering_baud_rates{std::nullopt};
    std::map<std::string, std::string> replies{};  // per command text
    std::string default_reply = "0\n";             // for any other command
    // Faults. The command faults spare "*IDN?", so the instrument can still be found.
    bool open_fails = false;       // every open fails with VI_ERROR_RSRC_NFOUND
    bool query_times_out = false;  // reads of command replies fail with VI_ERROR_TMO
    bool write_fails = false;      // writes of commands fail with VI_ERROR_IO
    bool close_fails = false;      // closing fails with VI_ERROR_CLOSING_FAILED (the session is gone all the same)
    std::chrono::microseconds reply_delay{0};  // taken before every reply, as a real line takes time
    // Called with the query's text before each reply, outside the lab's lock: a test can hold a
    // reply back to act while an instrument is busy.
    std::function<void(const std::string&)> before_reply{};
};

struct Call {
    enum class Kind { find, open, write, query, close };
    Kind kind;
    std::string resource;  // the expression, for a find
    std::string text;      // the command as written, without CR LF
    std::optional<std::uint32_t> baud_rate;
    int session = 0;  // sessions are numbered from 1 in open order; 0 for a find or a failed open
    visa::Status status = visa::status::VI_SUCCESS;

    // "find <expression>", "open#1 ASRL1::INSTR @9600", "query#1 ASRL1::INSTR *IDN?",
    // "write#2 USB0::INSTR OUT 1", "close#1 ASRL1::INSTR"; " failed" ends a failed call.
    std::string str() const;
};

struct LabState;

class FakeInstruments {
public:
    FakeInstruments();
    explicit FakeInstruments(std::vector<Instrument> instruments);

    // Each resource manager it makes sees this lab; sessions outlive the lab object safely.
    visa::ResourceManagerFactory factory() const;

    // Listed in this order by a find. A removed instrument no longer opens (VI_ERROR_RSRC_NFOUND),
    // and its open sessions fail every write and read (VI_ERROR_CONN_LOST).
    void set_instruments(std::vector<Instrument> instruments);
    void update(const std::string& resource_name, const std::function<void(Instrument&)>& change);
    // A find fails with this status (VI_ERROR_RSRC_NFOUND like an empty VISA search), or works again.
    void set_find_failure(std::optional<visa::Status> status);

    std::vector<Call> calls() const;
    std::vector<std::string> call_strings() const;
    std::size_t count(Call::Kind kind) const;
    std::size_t count(Call::Kind kind, std::string_view text) const;  // writes or queries of `text`
    void clear_calls();  // session numbers keep counting
    std::size_t live_sessions() const;
    // Writes to a resource while another session's write to it still awaited its reply: on a
    // real line, one session could then read the other's reply. Counts right where every write
    // is a query.
    std::size_t overlapping_exchanges() const;

private:
    std::shared_ptr<LabState> state;
};

// The power supply that the session and link tests drive: SN000123 on USB, which reads 12.5 V
// and has a blank and a padded reply.
Instrument supply();

}  // namespace fake
