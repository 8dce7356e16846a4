/*
 * Fetches settings, maps paths and runs shell commands for tests.
 */
#include "windows/wine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

std::string wine_setting(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset.
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set; run scripts/test-windows");
    return value;
}

std::string windows_path(const std::filesystem::path& path) { return "Z:" + path.string(); }

// A failed ASSERT_EQ returns from run alone; the calling test carries on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
