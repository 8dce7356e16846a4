#pragma once
// One bench instrument served on its transport until it is destroyed.

#include "sim/bench.h"
#include "sim/scpi_instrument.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class ServedInstrument {
public:
    // Serving when constructed; throws std::system_error when its transport cannot be set up
    // (a fixed port in use, no pseudo-terminal left).
    explicit ServedInstrument(const InstrumentModel& model);

    const InstrumentModel& model() const { return instrument_->model(); }
    // The VISA resource name a client opens it by.
    const std::string& resource_name() const { return resource_name_; }
    // The loopback port it is served on; 0 for a serial instrument.
    std::uint16_t port() const { return port_; }
    // What it does with a message, for serving it on another transport too; it keeps it alive.
    Behaviour behaviour() const;

private:
    std::shared_ptr<ScpiInstrument> instrument_;
    // A PtyInstrument, Vxi11Server, HislipServer or SocketServer; stops when released.
    std::shared_ptr<void> server_;
    std::string resource_name_;
    std::uint16_t port_ = 0;
};

}  // namespace sim
