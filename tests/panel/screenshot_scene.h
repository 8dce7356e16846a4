#pragma once
// What the documentation's picture programs share: the application set up as the panel's entry
// sets it up, and a throwaway home folder with an empty .agent folder, so the pictures never show
// or touch the user's settings.

#include <QApplication>
#include <QString>
#include <QTemporaryDir>

class ScreenshotScene {
public:
    ScreenshotScene(int& argc, char** argv);

    QString home() const { return home_folder.path(); }

private:
    // What must be set before the application object exists; passes `argc` through.
    static int& before_the_application(int& argc);

    QApplication application;
    QTemporaryDir home_folder;
};
