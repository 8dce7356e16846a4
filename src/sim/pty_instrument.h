#pragma once
// A serial instrument on a pseudo-terminal: clients open its slave side as a serial port
// (ASRL/dev/pts/N::INSTR); the instrument answers lines on the master side.

#include "sim/connection.h"
#include "sim/response.h"
#include "sim/stop_signal.h"

#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sim {

class PtyInstrument {
public:
    // With `only_at`, messages count only while the line runs at that speed (B9600, ...): at
    // another speed a real line would carry garbage, which the instrument ignores.
    explicit PtyInstrument(Behaviour behaviour, std::optional<speed_t> only_at = std::nullopt);
    ~PtyInstrument() { stop(); }
    PtyInstrument(const PtyInstrument&) = delete;
    PtyInstrument& operator=(const PtyInstrument&) = delete;

    const std::string& device_path() const { return device_path_; }
    std::string resource_name() const { return "ASRL" + device_path_ + "::INSTR"; }
    // The line's input speed as the client set it (B9600, B19200, ...).
    speed_t line_speed() const;
    // Ends serving; a response that drops the line ends it too.
    void stop();

private:
    Behaviour behaviour_;
    StopSignal stop_;
    // Held open so the line stays up between clients.
    visa::builtin::Fd slave_;
    std::string device_path_;
    std::unique_ptr<Connection> master_;
    std::thread thread_;
};

}  // namespace sim
