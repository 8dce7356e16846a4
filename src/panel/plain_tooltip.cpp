/*
 * Takes over a widget's tooltip event to show the text on behalf of another widget, and updates or
 * hides a tooltip already on screen when its text changes.
 */
#include "panel/plain_tooltip.h"

#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QRect>
#include <QToolTip>
#include <QWidget>

PlainToolTip::PlainToolTip(QWidget* widget, QWidget* owner) : QObject(widget), widget(widget), owner(owner) {
    widget->installEventFilter(this);
}

bool PlainToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched != widget || event->type() != QEvent::ToolTip) return false;
    const auto* help = static_cast<QHelpEvent*>(event);
    // The tooltip goes once the pointer leaves the widget, as its own would.
    const QRect area(widget->mapTo(owner, QPoint(0, 0)), widget->size());
    if (widget->toolTip().isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), widget->toolTip(), owner, area);
    // Reporting the event as handled keeps the widget from showing its own tooltip as well.
    return true;
}

void follow_shown_tooltip(const QString& was, const QString& now, QWidget* owner, const QRect& area) {
    // QToolTip is shared by the whole application, so a matching old text is what marks the
    // visible tooltip as this one.
    if (was == now || !QToolTip::isVisible() || QToolTip::text() != was) return;
    // A null area sets no limit, and the pointer then never counts as having left.
    const bool left = owner && !area.isNull() && !area.contains(owner->mapFromGlobal(QCursor::pos()));
    if (now.isEmpty() || left)
        QToolTip::hideText();
    else
        QToolTip::showText(QCursor::pos(), now, owner, area);
}

