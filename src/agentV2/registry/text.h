#pragma once
// The registry's texts: identity replies split into records, and the log forms of failures,
// names, absent values and the device list. Pure functions, tested through the registry.

#include "agentV2/agentvisa.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace registry_text {

// A failure of the registry's own checks; `kind` names it in the log.
class RegistryError : public std::runtime_error {
public:
    RegistryError(const char* kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    const char* kind() const noexcept { return kind_; }

private:
    const char* kind_;
};

// "<kind>: <message>", the tail of every failure message. The message may quote outside text.
std::string describe_error(const std::exception& error);
// Outside text (names, commands, replies, serial numbers) as it may stand in a record.
std::string shown(const std::string& text);
// Absent values read "None" in messages.
std::string shown(const Text& text);
// Names in the log form of a list: ['ASRL1::INSTR', 'USB0::...::INSTR'].
std::string render_names(const std::vector<std::string>& names);
// Fields of an identity reply, split at every comma and left untrimmed.
std::vector<std::string> split_fields(std::string_view reply);
// The identity record of a non-empty reply; fails below three fields.
ResourceInfo parse_identity(std::string_view reply);
// The command of a write or query; fails when it is absent.
const std::string& command_text(const Text& command);

}  // namespace registry_text
