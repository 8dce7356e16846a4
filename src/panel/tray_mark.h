#pragma once
// The tray icon's picture: the logo with a mark in its lower right corner for the link, so that
// an operator sees at a glance whether the agent is connected, still trying, or not running.

#include "panel/link_display.h"

#include <QPixmap>

// A copy of `logo` with the mark of `mark` painted on; the same size as `logo`.
QPixmap marked_logo(const QPixmap& logo, LinkMark mark);
