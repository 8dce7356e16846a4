#pragma once
// The settings file read for the form: the members that are valid, and what to tell the user
// about the rest. The user's file is never touched here: only an explicit save replaces it.

#include <QString>

#include <optional>

struct SettingsReading {
    std::optional<QString> host;
    std::optional<QString> key;
    QString warning;  // empty when there is nothing to say
};

SettingsReading read_settings_for_form(const QString& config_path);
