/*
 * Converts paths and UTF-8 text between Qt and the standard library, and words the failure of a
 * settings file for the user.
 */
#include "panel/settings_text.h"

#include "json/json.h"

#include <QByteArray>
#include <QFile>

#include <system_error>

std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    // Qt's file name encoding is used here and undone by decodeName() in from_path(), so a path
    // survives the round trip.
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString from_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

QString from_utf8(const std::string& text) { return QString::fromStdString(text); }

QString settings_failure(const QString& what, const QString& path, const std::exception& error) {
    // The overload taking an error code does not throw on a file system error, which matters while
    // another failure is being reported.
    std::error_code ignored;
    const auto type = std::filesystem::status(to_path(path), ignored).type();
    const QString reason =
        dynamic_cast<const json::ParseError*>(&error) ? QStringLiteral("文件内容不是有效的 JSON。")
        : type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular
            ? QStringLiteral("该位置上是文件夹或其他特殊文件，而不是普通文件。")
            : QStringLiteral("无法访问该文件或其所在文件夹，请检查它们是否存在以及访问权限。");
    // One arg() call fills all four places, so a "%1" within the path or message stays as it is.
    return QStringLiteral("%1：%2\n原因：%3\n详细信息：%4").arg(what, path, reason, from_utf8(error.what()));
}

