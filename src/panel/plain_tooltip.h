#pragma once
// PlainToolTip: shows a widget's tooltip in the desktop's tooltip colours. Qt hands a widget's
// style sheet on to its tooltip, so the status label's orange or green would colour the text on
// the yellow tooltip too, where it is hard to read.

#include <QObject>
#include <QRect>
#include <QString>

class QWidget;

class PlainToolTip : public QObject {
public:
    // Installs itself on `widget`; the tooltip is shown as one of `owner`, which has no style
    // sheet of its own.
    PlainToolTip(QWidget* widget, QWidget* owner);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* const widget;
    QWidget* const owner;
};

// A tooltip on screen keeps the text it was shown with: one showing the old status would go on
// telling of a retry after the link is back, or count down no further.
// `area`: where the pointer keeps it up, in `owner`'s coordinates. One that the pointer has left
// is on its way out and is not brought back.
void follow_shown_tooltip(const QString& was, const QString& now, QWidget* owner, const QRect& area = {});
