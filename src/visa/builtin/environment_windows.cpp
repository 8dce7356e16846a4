/*
 * Reads paths through the wide environment, so no character is lost to the ANSI code page.
 */
#include "visa/builtin/environment.h"

#include <cstdlib>
#include <string>

namespace visa::builtin {

std::optional<std::filesystem::path> path_from_environment(const char* name) {
    // Widens char by char, which is right only for ASCII names.
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (!value) return std::nullopt;
    return value;
}

std::filesystem::path home_folder_from_environment() { return path_from_environment("USERPROFILE").value_or(""); }

}  // namespace visa::builtin
