/*
 * Starts the server that matches a model's transport and keeps it behind a type-erased pointer.
 * The behaviour handed to the server shares ownership of the instrument, so settings written
 * through one transport are seen through another that uses the same behaviour. The start helpers
 * build the server first and then ask it for its resource name and port, which may be known only
 * once it is listening.
 */
#include "sim/served_instrument.h"

#include "sim/hislip_server.h"
#include "sim/line_server.h"
#include "sim/pty_instrument.h"
#include "sim/vxi11_server.h"

namespace sim {
namespace {

// The shared pointer remembers how to destroy the concrete Server even as shared_ptr<void>, so
// releasing it runs the right destructor. This variant leaves the port alone, for a server that
// has none.
template <typename Server, typename... Arguments>
std::shared_ptr<void> start(std::string& resource_name, Arguments&&... arguments) {
    auto server = std::make_shared<Server>(std::forward<Arguments>(arguments)...);
    resource_name = server->resource_name();
    return server;
}

template <typename Server, typename... Arguments>
std::shared_ptr<void> start_tcp(std::string& resource_name, std::uint16_t& port, Arguments&&... arguments) {
    auto server = std::make_shared<Server>(std::forward<Arguments>(arguments)...);
    resource_name = server->resource_name();
    // Taken from the server and not from the model, since a requested port of 0 lets the system
    // choose one.
    port = server->port();
    return server;
}

}  // namespace

Behaviour ServedInstrument::behaviour() const {
    // Captures a copy of the shared pointer and not `this`, so the function works on after this
    // object is moved or destroyed.
    return [instrument = instrument_](const std::string& message) { return (*instrument)(message); };
}

ServedInstrument::ServedInstrument(const InstrumentModel& model)
    : instrument_(std::make_shared<ScpiInstrument>(model)) {
    // The servers may call it after this object has moved; the shared pointer keeps it alive.
    const Behaviour behaviour = this->behaviour();
    switch (model.transport) {
    case Transport::serial:
        // The speed is passed as `only_at`, which makes the instrument silent while the line runs
        // at a different one.
        server_ = start<PtyInstrument>(resource_name_, behaviour, line_speed_for(model.baud));
        break;
    case Transport::vxi11:
        server_ = start_tcp<Vxi11Server>(resource_name_, port_, std::map<std::string, Behaviour>{{model.device, behaviour}},
                                         model.port);
        break;
    case Transport::hislip: server_ = start_tcp<HislipServer>(resource_name_, port_, behaviour, model.port); break;
    case Transport::socket: server_ = start_tcp<SocketServer>(resource_name_, port_, behaviour, model.port); break;
    }
}

}  // namespace sim
