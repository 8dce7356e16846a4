/*
 * Turns the text of a bench file into a checked Bench, or throws BenchError at the first problem
 * it meets. parse_bench parses the JSON and hands each array element to parse_instrument, which
 * passes each entry of its command table to parse_command; small readers convert single values for
 * both. The readers report through a Place, which gains a step as the parser descends, so that a
 * message tells where the value sits. Rules about one instrument are checked in parse_instrument,
 * while clashes between instruments need the sets that parse_bench keeps across its loop.
 */
#include "sim/bench.h"

#include "json/json.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>

namespace sim {
namespace {

// termios names a speed by a constant whose value need not equal the baud rate, so the two are
// kept in pairs.
struct Speed {
    std::uint32_t baud;
    speed_t constant;
};

constexpr Speed speeds[] = {
    {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},     {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
    {230400, B230400},
};

// The longest delay a bench may ask for, ten minutes.
constexpr std::chrono::milliseconds max_delay{600'000};

std::string upper(std::string text) {
    // The parameter is unsigned char because std::toupper is undefined for a negative char, which
    // a byte of 0x80 or above can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Where a value sits in the file, for messages: `instrument "dmm", command "MEAS?"`.
class Place {
public:
    explicit Place(std::string where) : where_(std::move(where)) {}
    // Makes a new Place and leaves this one as it was, so one parent serves several members:
    // `instrument "dmm"` / "baud" gives `instrument "dmm", baud`.
    Place operator/(const std::string& more) const { return Place(where_ + ", " + more); }
    [[noreturn]] void fail(const std::string& problem) const { throw BenchError(where_ + ": " + problem); }

private:
    std::string where_;
};

// Refuses a misspelt member, such as "dealy_ms", which would otherwise be ignored without a word.
// Callers check that the value is an object first.
void only_members(const json::Value& object, std::initializer_list<std::string_view> known, const Place& place) {
    for (const auto& [name, value] : object.as_object())
        if (std::find(known.begin(), known.end(), name) == known.end())
            place.fail("unknown member \"" + name + "\"");
}

const json::Value& object_at(const json::Value& value, const Place& place) {
    if (!value.is_object()) place.fail("expected a JSON object");
    return value;
}

// An empty text is refused like a value of another kind; a reply, which may be empty, is therefore
// not read through here.
std::string text_of(const json::Value& value, const Place& place) {
    if (!value.is_string() || value.as_string().empty()) place.fail("expected a non-empty text");
    return value.as_string();
}

double number_of(const json::Value& value, const Place& place) {
    if (!value.is_number()) place.fail("expected a number");
    return value.as_double();
}

// A whole number in [low, high].
std::int64_t integer_of(const json::Value& value, std::int64_t low, std::int64_t high, const Place& place) {
    // place.fail throws, so a failed test below never falls through to the next step.
    const auto fail = [&] {
        place.fail("expected a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    };
    if (value.kind() != json::Value::Kind::integer) fail();
    const std::string& digits = value.integer_digits();
    // Twelve characters always fit in 64 bits, so std::stoll cannot overflow. The widest bound
    // asked for here, 4'000'000, has only seven digits.
    if (digits.size() > 12) fail();
    const std::int64_t number = std::stoll(digits);
    if (number < low || number > high) fail();
    return number;
}

std::chrono::milliseconds delay_of(const json::Value& value, const Place& place) {
    return std::chrono::milliseconds(integer_of(value, 0, max_delay.count(), place));
}

Fault fault_of(const json::Value& value, const Place& place) {
    const std::string name = text_of(value, place);
    if (name == "no_reply") return Fault::no_reply;
    if (name == "empty_reply") return Fault::empty_reply;
    if (name == "short_identity") return Fault::short_identity;
    if (name == "drop") return Fault::drop;
    place.fail("unknown fault \"" + name + "\" (no_reply, empty_reply, short_identity or drop)");
}

Transport transport_of(const json::Value& value, const Place& place) {
    const std::string name = text_of(value, place);
    if (name == "serial") return Transport::serial;
    if (name == "vxi11") return Transport::vxi11;
    if (name == "hislip") return Transport::hislip;
    if (name == "socket") return Transport::socket;
    place.fail("unknown transport \"" + name + "\" (serial, vxi11, hislip or socket)");
}

// `header` must already be in upper case, since it is compared with "*IDN?" as it stands. A plain
// text is the short form of an object with only "reply", and is accepted for queries alone.
CommandModel parse_command(const std::string& header, const json::Value& value, const Place& place) {
    CommandModel command;
    if (value.is_string()) {
        command.reply = value.as_string();
        if (!header.ends_with('?')) place.fail("a write never replies; give a query (ending in ?) a reply");
        return command;
    }
    object_at(value, place);
    only_members(value, {"reply", "value", "from", "noise", "fault", "delay_ms"}, place);
    if (const json::Value* fault = value.find("fault")) command.fault = fault_of(*fault, place / "fault");
    if (const json::Value* delay = value.find("delay_ms")) command.delay = delay_of(*delay, place / "delay_ms");

    const bool has_source = value.find("reply") || value.find("value") || value.find("from");
    // Neither kind may name a reply: the identity has its own member on the instrument, and a
    // write has nothing to send back. Both leave here, so the rest deals with ordinary queries
    // only.
    if (header == "*IDN?" || !header.ends_with('?')) {
        if (has_source || value.find("noise"))
            place.fail(header == "*IDN?" ? "the identity's reply is the instrument's \"identity\""
                                         : "a write never replies; only \"fault\" and \"delay_ms\" apply");
        // "VOLT" with "no_reply" is refused, as a write is silent anyway, while "VOLT" with "drop"
        // passes. *IDN? may have any of the four faults.
        if (command.fault && command.fault != Fault::drop && header != "*IDN?")
            place.fail("a write never replies; of the faults only drop applies");
        return command;
    }
    if (command.fault == Fault::short_identity) place.fail("short_identity applies to *IDN? only");

    if (const json::Value* reply = value.find("reply")) {
        if (!reply->is_string()) (place / "reply").fail("expected a text");
        // Checked before any number is read, so a command never ends up with both a fixed text and
        // a number.
        if (value.find("value") || value.find("from") || value.find("noise"))
            place.fail("\"reply\" is a fixed text: no \"value\", \"from\" or \"noise\" with it");
        command.reply = reply->as_string();
    }
    if (const json::Value* number = value.find("value")) command.value = number_of(*number, place / "value");
    // Upper case, because the command table is keyed that way: "from": "volt" has to find the
    // write "VOLT".
    if (const json::Value* from = value.find("from")) command.from = upper(text_of(*from, place / "from"));
    if (const json::Value* noise = value.find("noise")) {
        command.noise = number_of(*noise, place / "noise");
        if (command.noise < 0) (place / "noise").fail("expected an amplitude of 0 or more");
        // Noise is spread around a number, so without a source for one it has nothing to act on.
        // "value" and "from" must be read before this test.
        if (!command.value && command.from.empty()) place.fail("\"noise\" needs a \"value\" or \"from\"");
    }
    // A query with only "delay_ms" is refused, since nothing would say what to answer. A fault
    // alone is enough.
    if (!has_source && !command.fault) place.fail("give a \"reply\", a \"value\", a \"from\" or a \"fault\"");
    return command;
}

// `at` knows the instrument only by its position. The name is read first so that later messages
// can use it: `instrument 2` becomes `instrument "dmm"`, even for an unknown member.
InstrumentModel parse_instrument(const json::Value& value, const Place& at) {
    object_at(value, at);
    InstrumentModel instrument;
    const json::Value* name = value.find("name");
    if (!name) at.fail("\"name\" is missing");
    instrument.name = text_of(*name, at / "name");
    const Place place("instrument \"" + instrument.name + "\"");
    only_members(value, {"name", "transport", "baud", "port", "device", "identity", "fault", "delay_ms", "commands"},
                 place);

    const json::Value* transport = value.find("transport");
    if (!transport) place.fail("\"transport\" is missing");
    instrument.transport = transport_of(*transport, place / "transport");
    const bool serial = instrument.transport == Transport::serial;
    if (const json::Value* baud = value.find("baud")) {
        if (!serial) place.fail("\"baud\" applies to serial instruments only");
        instrument.baud = static_cast<std::uint32_t>(integer_of(*baud, 0, 4'000'000, place / "baud"));
        // The range above only makes the cast fit; the table decides. Both 0 and 12345 pass the
        // range and are refused here.
        if (!line_speed_for(instrument.baud)) (place / "baud").fail("not a standard baud rate");
    }
    if (const json::Value* port = value.find("port")) {
        if (serial) place.fail("\"port\" applies to vxi11, hislip and socket instruments only");
        instrument.port = static_cast<std::uint16_t>(integer_of(*port, 0, 65535, place / "port"));
    }
    if (const json::Value* device = value.find("device")) {
        if (instrument.transport != Transport::vxi11) place.fail("\"device\" applies to vxi11 instruments only");
        instrument.device = text_of(*device, place / "device");
        // What a resource name can carry between its host and ::INSTR, and not a HiSLIP name.
        const bool plain = !instrument.device.empty() &&
                           std::all_of(instrument.device.begin(), instrument.device.end(),
                                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
        if (!plain || upper(instrument.device).starts_with("HISLIP"))
            (place / "device").fail("expected a device name of letters, digits and _, such as inst1");
    }
    const json::Value* identity = value.find("identity");
    if (!identity) place.fail("\"identity\" is missing");
    instrument.identity = text_of(*identity, place / "identity");
    if (const json::Value* fault = value.find("fault")) instrument.fault = fault_of(*fault, place / "fault");
    if (const json::Value* delay = value.find("delay_ms")) instrument.delay = delay_of(*delay, place / "delay_ms");

    if (const json::Value* commands = value.find("commands")) {
        object_at(*commands, place / "commands");
        for (const auto& [key, model] : commands->as_object()) {
            const Place command_place = place / ("command \"" + key + "\"");
            if (key.empty() || std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }))
                command_place.fail("a command is its header alone, without blanks or parameters");
            std::string header = upper(key);
            // Tested on the upper-case form, so "volt" and "VOLT" count as the same command.
            // Without the test, emplace would keep the first and silently ignore the second.
            if (instrument.commands.contains(header)) command_place.fail("given twice");
            instrument.commands.emplace(header, parse_command(header, model, command_place));
        }
    }
    return instrument;
}

}  // namespace

std::optional<speed_t> line_speed_for(std::uint32_t baud) {
    for (const Speed& speed : speeds)
        if (speed.baud == baud) return speed.constant;
    return std::nullopt;
}

// A syntax error in the JSON also leaves as a BenchError, so callers have one type to catch for a
// bad bench.
Bench parse_bench(std::string_view text) {
    json::Value root;
    try {
        root = json::parse(text);
    } catch (const json::ParseError& error) {
        throw BenchError(std::string("not JSON: ") + error.what());
    }
    const Place top("the bench");
    object_at(root, top);
    only_members(root, {"instruments"}, top);
    const json::Value* instruments = root.find("instruments");
    if (!instruments || !instruments->is_array() || instruments->as_array().empty())
        top.fail("\"instruments\" must be a non-empty array");

    Bench bench;
    std::set<std::string> names;
    std::set<std::uint16_t> ports;
    std::set<std::string> devices;  // upper case: device names match without regard to case
    std::size_t vxi11_count = 0;
    for (std::size_t i = 0; i < instruments->as_array().size(); ++i) {
        InstrumentModel instrument =
            parse_instrument(instruments->as_array()[i], Place("instrument " + std::to_string(i + 1)));
        if (!names.insert(instrument.name).second)
            throw BenchError("instrument \"" + instrument.name + "\": the name is given twice");
        // Port 0 leaves the choice to the system, so any number of instruments may have it; only
        // fixed ports can clash.
        if (instrument.port != 0 && !ports.insert(instrument.port).second)
            throw BenchError("instrument \"" + instrument.name + "\": port " + std::to_string(instrument.port) +
                             " is already another instrument's");
        if (instrument.transport == Transport::vxi11) {
            // Like a LAN box: inst0, inst1, ... in bench order unless the bench names it.
            if (instrument.device.empty()) instrument.device = "inst" + std::to_string(vxi11_count);
            // Named devices count too, so a default name follows the position among the vxi11
            // instruments: with the second one named "scope", the unnamed first and third get
            // inst0 and inst2. A default that meets a name already taken is refused below.
            ++vxi11_count;
            if (!devices.insert(upper(instrument.device)).second)
                throw BenchError("instrument \"" + instrument.name + "\": device " + instrument.device +
                                 " is already another instrument's");
        }
        bench.instruments.push_back(std::move(instrument));
    }
    return bench;
}

}  // namespace sim
