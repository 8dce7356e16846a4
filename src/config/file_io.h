#pragma once
// Whole-file reading and crash-safe replacement; failures throw std::runtime_error naming the
// path and the system's reason.

#include <filesystem>
#include <string>
#include <string_view>

namespace config::detail {

// A path as UTF-8, for messages.
std::string shown(const std::filesystem::path& path);

std::string read_whole(const std::filesystem::path& path);

// Throws when something other than a regular file stands at path (links followed), naming it.
void require_regular_or_nothing(const std::filesystem::path& path, const std::filesystem::file_status& status);

// Writes content to a new file beside path, flushes it to disk and renames it over path, so
// path holds either its old content or the new one, never a part. A symbolic link at path
// stays and its target is replaced; a target that is not a regular file is refused.
void replace_whole(const std::filesystem::path& path, std::string_view content);

}  // namespace config::detail
