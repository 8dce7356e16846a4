/*
 * Reads the host and key from the settings file, keeping whatever is valid and describing the rest
 * in a warning. A file that cannot be read or is not a JSON object ends the reading early with
 * both fields unset.
 */
#include "panel/settings_reading.h"

#include "config/config.h"
#include "json/json.h"
#include "panel/settings_text.h"

#include <QStringList>

#include <exception>
#include <utility>

SettingsReading read_settings_for_form(const QString& config_path) {
    const QString untouched =
        QStringLiteral("\n\n无法读取的设置项保持为空；在您保存设置之前，该文件不会被修改。");
    SettingsReading reading;
    json::Value settings;
    try {
        settings = config::read(to_path(config_path));
    } catch (const std::exception& e) {
        reading.warning = settings_failure(QStringLiteral("无法读取设置文件"), config_path, e) + untouched;
        return reading;
    }
    if (!settings.is_object()) {
        reading.warning = QStringLiteral("设置文件的内容不是 JSON 对象：%1").arg(config_path) + untouched;
        return reading;
    }
    QStringList invalid;
    // Each member is judged by itself: with a text host and the number 5 as key, host is filled,
    // key stays unset and the warning names only key. A missing member counts the same as one of
    // the wrong type.
    for (auto [name, field] : {std::pair{"host", &reading.host}, std::pair{"key", &reading.key}}) {
        const json::Value* member = settings.find(name);
        if (member && member->is_string())
            *field = from_utf8(member->as_string());
        else
            invalid << QString::fromLatin1(name);
    }
    if (!invalid.isEmpty())
        reading.warning = QStringLiteral("设置文件中的 %1 缺失或不是文本：%2")
                              .arg(invalid.join(QStringLiteral("、")), config_path) +
                          untouched;
    return reading;
}
