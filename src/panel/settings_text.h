#pragma once
// The settings files as the panel names them to a user: paths between Qt's texts and the file
// system's, and why a file cannot be used.

#include <QString>

#include <exception>
#include <filesystem>
#include <string>

std::filesystem::path to_path(const QString& text);
QString from_path(const std::filesystem::path& path);
QString from_utf8(const std::string& text);

// The reason for a settings file that cannot be used, in words a user can act on, then the
// system's own message for whoever has to look closer. `what` says what failed.
QString settings_failure(const QString& what, const QString& path, const std::exception& error);
