#pragma once
// PlainToolTip: shows a widget's tooltip in the desktop's tooltip colours. Qt hands a widget's
// style sheet on to its tooltip, so the status label's orange or green would colour the text on
// the yellow tooltip too, where it is hard to read.

#include <QObject>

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
