#include "config/config.h"

#include "config/file_io.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace config {

namespace fs = std::filesystem;

fs::path settings_path() { return home_folder() / ".agent" / "config.json"; }

#if defined(_WIN32)
// The user's profile folder, as Qt's home path has it, read in wide characters: a user name
// outside the ANSI code page would not survive the narrow form.
fs::path home_folder() {
    const wchar_t* home = _wgetenv(L"USERPROFILE");
    if (!home || !*home)
        throw std::runtime_error(
            "USERPROFILE is not set, so there is no place for the settings; set USERPROFILE to your home folder");
    return fs::path(home);
}
#else
fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw std::runtime_error("HOME is not set, so there is no place for the settings; set HOME to your home folder");
    return home;
}
#endif

json::Value read(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::none)
        throw std::runtime_error("cannot read " + detail::shown(path) + ": " + ec.message());
    // A device, a pipe or a folder there is the user's: it is neither read nor replaced.
    detail::require_regular_or_nothing(path, status);

    if (status.type() != fs::file_type::regular) {
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), ec);
            if (ec)
                throw std::runtime_error("cannot create folder " + detail::shown(path.parent_path()) + ": " +
                                         ec.message());
        }
        write(path, json::Value::Object{{"host", ""}, {"key", ""}});
    }

    const std::string text = detail::read_whole(path);
    try {
        return json::parse(text);
    } catch (const json::ParseError& e) {
        throw json::ParseError("invalid JSON in " + detail::shown(path) + ": " + e.what());
    }
}

void write(const fs::path& path, const json::Value& data) { detail::replace_whole(path, json::write(data)); }

}  // namespace config
