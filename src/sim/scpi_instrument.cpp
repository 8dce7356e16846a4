/*
 * Turns one text message into a Response according to an instrument model. respond splits the
 * message into header and argument, picks the fault and delay that apply, and then either stores a
 * write in the settings or works out the reply to a query. Later queries can read those settings
 * back as numbers. ScpiInstrument adds the state that calls share, the settings and the random
 * source, and puts a lock around both.
 */
#include "sim/scpi_instrument.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// The cast matters because std::isspace is undefined for negative values, which a plain char above
// 127 can have.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)); }

std::string trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

struct Message {
    std::string header;    // upper case
    std::string argument;  // as sent
};

// " volt 12.5 " gives the header "VOLT" and the argument "12.5"; a blank message gives two empty
// strings.
Message split(const std::string& message) {
    const std::string text = trimmed(message);
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end])) ++end;
    Message split{text.substr(0, end), trimmed(std::string_view(text).substr(end))};
    for (char& c : split.header) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return split;
}

// "ACME,MODEL,SN,1.0" -> "ACME,MODEL"
std::string short_identity(const std::string& identity) {
    // With fewer than two commas the whole identity comes back, since the second find then yields
    // npos as the length.
    const std::size_t first = identity.find(',');
    return first == std::string::npos ? identity : identity.substr(0, identity.find(',', first + 1));
}

// The whole text has to be a number: "12.5" passes, while "12.5V" and "ON" give nothing because
// strtod stops before the end.
std::optional<double> number_in(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

std::string format_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.6E", value);
    return text;
}

// The order of the checks decides which rule wins: a drop comes first, then writes, then the
// faults that affect replies, then the identity, fixed replies and computed numbers.
Response respond(const InstrumentModel& instrument, Settings& settings, const std::string& text,
                 const Noise& noise) {
    const Message message = split(text);
    const auto entry = instrument.commands.find(message.header);
    const CommandModel* command = entry == instrument.commands.end() ? nullptr : &entry->second;
    // A fault set on the command takes precedence over the instrument's own, and the delay below
    // follows the same rule. The lookup uses the upper-case header, so the keys in `commands` must
    // be upper case, with the question mark included for queries.
    const std::optional<Fault> fault = command && command->fault ? command->fault : instrument.fault;

    Response response;
    response.delay = command && command->delay ? *command->delay : instrument.delay;
    if (fault == Fault::drop) {
        response.drop = true;
        return response;
    }
    // The question mark is looked for in the header, so "VOLT? MAX" is a query and its argument is
    // ignored. A write gets no reply, and one without an argument, such as "*RST", stores nothing.
    if (!message.header.ends_with('?')) {
        if (!message.header.empty() && !message.argument.empty()) settings[message.header] = message.argument;
        return response;
    }
    if (fault == Fault::no_reply) return response;
    if (fault == Fault::empty_reply) {
        // An empty reply differs from an absent one: the transport is given a reply of zero bytes.
        response.reply = "";
        return response;
    }
    // Comes before the command's own reply, so a command entry for this header contributes just
    // its fault and delay.
    if (message.header == "*IDN?") {
        response.reply =
            (fault == Fault::short_identity ? short_identity(instrument.identity) : instrument.identity) + "\n";
        return response;
    }
    if (!command) return response;  // an unknown query goes unanswered, as on most instruments
    if (command->reply) {
        response.reply = *command->reply + "\n";
        return response;
    }
    // Used when the command names no setting or that setting has not been written yet.
    double value = command->value.value_or(0);
    if (!command->from.empty()) {
        // After "VOLT 12.5", a command whose `from` is "VOLT" starts from 12.5 in place of its own
        // value, and noise is added to that.
        if (const auto written = settings.find(command->from); written != settings.end()) {
            const std::optional<double> number = number_in(written->second);
            if (!number) {
                response.reply = written->second + "\n";  // a setting such as ON comes back as written
                return response;
            }
            value = *number;
        }
    }
    if (command->noise > 0) value += noise(command->noise);
    response.reply = format_number(value) + "\n";
    return response;
}

ScpiInstrument::ScpiInstrument(InstrumentModel model) : model_(std::move(model)), random_(std::random_device{}()) {}

Response ScpiInstrument::operator()(const std::string& message) {
    // Held while the answer is worked out, not while its delay passes: the delay is just returned,
    // so a slow answer on one connection does not block the others here.
    std::lock_guard lock(mutex_);
    return respond(model_, settings_, message, [this](double amplitude) {
        return std::uniform_real_distribution<double>(-amplitude, amplitude)(random_);
    });
}

}  // namespace sim
