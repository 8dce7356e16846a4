#pragma once
// Paths from the environment, read whole: on Windows in wide characters, so that a user's
// folder outside the ANSI code page survives.

#include <filesystem>
#include <optional>

namespace visa::builtin {

// The variable `name` as a path; nothing when it is unset.
std::optional<std::filesystem::path> path_from_environment(const char* name);
// The user's home folder: HOME, on Windows USERPROFILE (where the settings file lies too); empty
// when unset.
std::filesystem::path home_folder_from_environment();

}  // namespace visa::builtin
