#pragma once
// What the Linux tests of the Windows programs share: the settings scripts/test-windows gives
// them, and paths as the programs under wine see them.

#include <filesystem>
#include <string>

// The value of an environment variable that scripts/test-windows sets; throws when it is missing.
std::string wine_setting(const char* name);

// The path under wine, where the Linux root is drive Z:.
std::string windows_path(const std::filesystem::path& path);

// Runs a shell command and fails the test when it fails.
void run(const std::string& command);
