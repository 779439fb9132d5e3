/*
 * Formats a capture rectangle as ffmpeg input and finds the Qt screen that shows its centre.
 */
#include "tray/capture/screen_area.h"

#include <QGuiApplication>
#include <QScreen>

namespace korvel {

QString x11grab_input(const ScreenArea& area) {
    return QStringLiteral("%1+%2,%3").arg(area.display).arg(area.rect.x()).arg(area.rect.y());
}

QScreen* screen_showing(const QRect& area) {
    const QPoint centre = area.center();
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        // At a ratio of 2, a 1280x720 screen at (1920, 0) spans device columns 1920 to 4479.
        const QRect device(g.topLeft(), g.size() * screen->devicePixelRatio());
        if (device.contains(centre))
            return screen;
    }
    return nullptr;
}

} // namespace korvel
