/*
 * Registers with Qt one substitute family for three font names, for when they are missing.
 */
#include "fonts.h"

#include <QFont>
#include <QString>

void substitute_missing_windows_fonts() {
    for (const char* family : {"Microsoft YaHei UI", "微软雅黑", "MS UI Gothic"}) {
        QFont::insertSubstitution(QString::fromUtf8(family), QStringLiteral("WenQuanYi Micro Hei"));
    }
}
