#include "panel/tray_mark.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>

namespace {

// The status row's colours, dark enough to stand out on a light panel and a dark one.
QColor colour(LinkMark mark) {
    switch (mark) {
    case LinkMark::connected: return QColor(0x1f, 0xa0, 0x3c);
    case LinkMark::waiting: return QColor(0xf5, 0x9e, 0x0b);
    case LinkMark::stopped: return QColor(0xd9, 0x30, 0x25);
    }
    return Qt::gray;
}

}  // namespace

// A dot with a white rim, so it stays apart from the logo beneath it; besides the colour, the
// waiting dot is hollow and the stopped one barred, for those who cannot tell the colours apart.
QPixmap marked_logo(const QPixmap& logo, LinkMark mark) {
    QPixmap picture = logo;
    const qreal side = std::min(picture.width(), picture.height()) / picture.devicePixelRatio();
    const qreal diameter = side * 0.5;
    const QRectF dot(picture.width() / picture.devicePixelRatio() - diameter,
                     picture.height() / picture.devicePixelRatio() - diameter, diameter, diameter);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal rim = diameter * 0.12;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(dot);
    painter.setBrush(colour(mark));
    painter.drawEllipse(dot.adjusted(rim, rim, -rim, -rim));
    painter.setBrush(Qt::white);
    const qreal inner = diameter * 0.3;
    switch (mark) {
    case LinkMark::connected: break;
    case LinkMark::waiting:
        painter.drawEllipse(dot.center(), inner / 2, inner / 2);
        break;
    case LinkMark::stopped:
        painter.drawRect(QRectF(dot.center().x() - inner, dot.center().y() - rim, 2 * inner, 2 * rim));
        break;
    }
    return picture;
}
