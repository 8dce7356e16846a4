/*
 * Stands in for USB support on Windows: it lists no devices and answers each open with an error
 * that tells the user what to install.
 */
#include "visa/builtin/usbtmc.h"

#include "visa/visa.h"

#include <utility>

namespace visa::builtin {

// Windows reaches a USBTMC device only through a driver that a VISA installation brings.
UsbtmcTransport::UsbtmcTransport(std::filesystem::path sysfs_root, std::filesystem::path dev_root,
                                 std::chrono::milliseconds timeout)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)), timeout_(timeout) {}

// An empty list, not an error, so that a search over several transports can still return what the
// others find.
std::vector<std::string> UsbtmcTransport::list() const { return {}; }

// The baud rate is unnamed because no value of it changes the outcome.
std::unique_ptr<Session> UsbtmcTransport::open(std::string_view resource_name, std::optional<std::uint32_t>) const {
    throw Error(status::VI_ERROR_RSRC_NFOUND,
                std::string(resource_name) + ": USB instruments need a USBTMC driver on Windows, which a VISA "
                "library installs; the built-in transports serve LAN and serial (COM) instruments only. Install "
                "a VISA library, or set ORVANTA_VISA_LIBRARY to the path of one");
}

}  // namespace visa::builtin
