#pragma once
// One kind of instrument connection of the built-in backend. The resource manager keeps one
// table of them, keyed by resource-name prefix.

#include "visa/builtin/session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace visa::builtin {

class Transport {
public:
    virtual ~Transport() = default;
    // The resources this transport discovers by itself, in a stable order.
    virtual std::vector<std::string> list() const = 0;
    // Opens a resource whose name carries this transport's prefix, at `baud_rate` if given.
    virtual std::unique_ptr<Session> open(std::string_view resource_name,
                                          std::optional<std::uint32_t> baud_rate) const = 0;
};

}  // namespace visa::builtin
