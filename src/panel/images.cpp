#include "panel/images.h"

// Outside any namespace, as the resource macro requires.
static void register_images() { Q_INIT_RESOURCE(images); }

QPixmap load_image(const QString& name) {
    static const bool registered = (register_images(), true);
    (void)registered;
    QPixmap image(QStringLiteral("./resource/") + name);
    if (image.isNull()) image.load(QStringLiteral(":/resource/") + name);
    return image;
}
