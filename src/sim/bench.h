#pragma once
// The bench file of the instrument simulator: which instruments it serves, over which transport,
// and how each answers. examples/default-bench.json shows every member.

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class Transport { serial, vxi11, hislip, socket };

enum class Fault {
    no_reply,        // stays silent: the client's read times out
    empty_reply,     // a reply of no bytes (on a line-based transport it never ends: a timeout)
    short_identity,  // *IDN? gets the identity cut before its second comma
    drop,            // hangs up instead of answering; a serial line stays down, as if unplugged
};

// One entry of an instrument's command table. A query has at most one source of its reply:
// `reply`, or a number from `value` and/or `from`.
struct CommandModel {
    std::optional<std::string> reply;  // fixed text, without its line end
    std::optional<double> value;       // a number; with `from`, the one before anything is written (else 0)
    std::string from;                  // header of the write that sets the number ("VOLT")
    double noise = 0;                  // a number gets uniform noise within ±noise
    std::optional<Fault> fault;        // instead of the instrument's
    std::optional<std::chrono::milliseconds> delay;  // instead of the instrument's
};

struct InstrumentModel {
    std::string name;
    Transport transport = Transport::socket;
    std::uint32_t baud = 9600;  // serial: the only speed it hears
    std::uint16_t port = 0;     // LAN: 0 lets the system pick one
    std::string device;         // vxi11: its device name (inst0, inst1, ...), unique in the bench
    std::string identity;       // the reply to *IDN?, without its line end
    std::optional<Fault> fault;           // for every message
    std::chrono::milliseconds delay{0};  // before every reply
    // By upper-case header: "MEAS:VOLT?" for a query, "VOLT" for a write.
    std::map<std::string, CommandModel> commands;
};

struct Bench {
    std::vector<InstrumentModel> instruments;
};

// What is wrong with a bench file, naming the instrument and member.
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bench parse_bench(std::string_view text);

// The line speed constant (B9600, ...) of a baud rate; nothing for a rate the bench refuses.
std::optional<speed_t> line_speed_for(std::uint32_t baud);

}  // namespace sim
