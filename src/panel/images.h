#pragma once
// The panel's two images, from ./resource beside the program, or the copies built into it.

#include <QPixmap>
#include <QString>

// A copy built into the program stands in for a file that is missing or unreadable, so that the
// tray icon never turns invisible.
QPixmap load_image(const QString& name);
