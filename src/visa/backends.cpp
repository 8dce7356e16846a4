// Which backend serves the default resource manager.

#include "visa/builtin/builtin.h"
#include "visa/system_backend.h"
#include "visa/visa.h"

#include <cstdlib>
#include <string_view>

namespace visa {
namespace {

// The built-in transports, for machines without a VISA library.
std::unique_ptr<ResourceManager> open_builtin_resource_manager(const std::string&) {
    return builtin::open_resource_manager();
}

struct Backend {
    std::string_view name;
    // The argument is the library to load, empty for the platform's standard names.
    std::unique_ptr<ResourceManager> (*open)(const std::string& library);
};

// Every backend, in one place.
constexpr Backend backends[] = {
    {"system", open_system_resource_manager},
    {"builtin", open_builtin_resource_manager},
};

const Backend& backend(std::string_view name) {
    for (const Backend& candidate : backends)
        if (candidate.name == name) return candidate;
    throw std::logic_error("no backend named " + std::string(name));
}

}  // namespace

std::unique_ptr<ResourceManager> open_default_resource_manager() {
    const char* selected = std::getenv("ORVANTA_VISA_LIBRARY");
    const std::string library = selected ? selected : "";
    if (library == "builtin") return backend("builtin").open("");
    if (!library.empty()) return backend("system").open(library);
    // No library named: the platform's standard VISA library, else the built-in transports.
    try {
        return backend("system").open("");
    } catch (const Error& error) {
        if (error.code() != status::VI_ERROR_LIBRARY_NFOUND) throw;
        return backend("builtin").open("");
    }
}

}  // namespace visa
