// Which backend serves the default resource manager.

#include "visa/system_backend.h"
#include "visa/visa.h"
#include "visa/builtin/builtin.h"
#if defined(_WIN32)
#include <windows.h>
#endif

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
    throw Error(status::VI_ERROR_SYSTEM_ERROR, "no backend " + std::string(name));
}

// The variable as UTF-8. Windows gives it whole only in its wide form.
std::string library_from_environment() {
#if defined(_WIN32)
    const wchar_t* value = _wgetenv(L"ORVANTA_VISA_LIBRARY");
    if (!value || !*value) return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
#else
    const char* value = std::getenv("ORVANTA_VISA_LIBRARY");
    return value ? value : "";
#endif
}

}  // namespace

std::unique_ptr<ResourceManager> open_default_resource_manager() {
    return open_default_resource_manager_noting_fallback({});
}

std::unique_ptr<ResourceManager> open_default_resource_manager_noting_fallback(
    const std::function<void(const std::string& tried)>& on_fallback) {
    const std::string library = library_from_environment();
    if (library == "builtin") return backend("builtin").open("");
    if (!library.empty()) return backend("system").open(library);
    // No library named: the platform's standard VISA library, else the built-in transports.
    try {
        return backend("system").open("");
    } catch (const Error& error) {
        if (error.code() != status::VI_ERROR_LIBRARY_NFOUND) throw;
        auto builtin = backend("builtin").open("");
        if (on_fallback) {
            std::string tried;
            for (const std::string& name : system_library_names()) tried += (tried.empty() ? "" : ", ") + name;
            on_fallback(tried);
        }
        return builtin;
    }
}

}  // namespace visa
