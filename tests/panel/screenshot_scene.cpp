/*
 * Sets up Qt in two steps, with attributes and font scaling applied from the member initializer
 * and the rest once QApplication exists, then points the process's home variables at the temporary
 * folder.
 */
#include "screenshot_scene.h"

#include "panel/fonts.h"
#include "panel/qt_translation.h"

#include <QDir>
#include <QFile>

int& ScreenshotScene::before_the_application(int& argc) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setQuitOnLastWindowClosed(false);
    scale_fonts_with_the_window();
    return argc;
}

ScreenshotScene::ScreenshotScene(int& argc, char** argv) : application(before_the_application(argc), argv) {
    substitute_missing_windows_fonts();
    install_qt_translation();
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(home()));
    QDir(home()).mkpath(".agent");
}
