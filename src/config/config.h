#pragma once
// The settings file: one JSON object holding the broker host and the agent key.

#include "json/json.h"

#include <filesystem>

namespace config {

// $HOME (on Windows %USERPROFILE%). Throws std::runtime_error when it is unset or empty: nothing
// is ever written under /.
std::filesystem::path home_folder();
// <home folder>/.agent/config.json.
std::filesystem::path settings_path();

// The JSON value in the file at path. When nothing stands there, the folder is made as needed
// and {"host": "", "key": ""} is written first; an existing file is never rewritten, and
// something other than a regular file (a folder, a device, a pipe; behind a link too) is an
// error. Throws std::runtime_error naming the path and the reason (json::ParseError when the
// content is not one JSON text).
json::Value read(const std::filesystem::path& path);

// Replaces the file's content with the one-line JSON text of data. The old content stays whole
// until the new one is on disk, so a crash or a full disk never leaves a cut file; only a
// regular file is ever replaced. Throws std::runtime_error naming the path and the reason.
void write(const std::filesystem::path& path, const json::Value& data);

}  // namespace config
