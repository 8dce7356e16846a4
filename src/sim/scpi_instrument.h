#pragma once
// A bench instrument's answers: the identity, fixed replies, numbers with noise, and numbers that
// a previous write set ("VOLT 12.5", then "MEAS:VOLT?"), with the faults and delays of its model.

#include "sim/bench.h"
#include "sim/response.h"

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace sim {

// What an instrument remembers: the last parameter written under each upper-case header.
using Settings = std::map<std::string, std::string>;
// A sample of uniform noise within ±amplitude.
using Noise = std::function<double(double amplitude)>;

// The answer of `instrument` to one message (without its line end); a write updates `settings`.
Response respond(const InstrumentModel& instrument, Settings& settings, const std::string& message,
                 const Noise& noise);

// A number as instruments write it: "+1.250000E+01".
std::string format_number(double value);

// One instrument with its settings and noise source, as a behaviour its server can call from
// several connections at once.
class ScpiInstrument {
public:
    explicit ScpiInstrument(InstrumentModel model);

    const InstrumentModel& model() const { return model_; }
    Response operator()(const std::string& message);

private:
    const InstrumentModel model_;
    std::mutex mutex_;  // guards settings_ and random_
    Settings settings_;
    std::mt19937_64 random_;
};

}  // namespace sim
