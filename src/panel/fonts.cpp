#include "panel/fonts.h"

#include <QFont>
#include <QGuiApplication>
#include <QString>

void substitute_missing_windows_fonts() {
    for (const char* family : {"Microsoft YaHei UI", "微软雅黑", "MS UI Gothic"}) {
        QFont::insertSubstitution(QString::fromUtf8(family), QStringLiteral("WenQuanYi Micro Hei"));
    }
}

// Rounding the scale factor to a whole number would leave fonts at the screen's density while the
// geometry stays at 96 dpi: a 9 pt line then outgrows its label by a few per cent.
void scale_fonts_with_the_window() {
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
