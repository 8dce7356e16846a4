/*
 * Reads paths with getenv; a variable set to nothing gives an empty path, not an absent one.
 */
#include "visa/builtin/environment.h"

#include <cstdlib>

namespace visa::builtin {

std::optional<std::filesystem::path> path_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return value;
}

std::filesystem::path home_folder_from_environment() { return path_from_environment("HOME").value_or(""); }

}  // namespace visa::builtin
