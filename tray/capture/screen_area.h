#pragma once

#include <QRect>
#include <QString>

class QScreen;

namespace korvel {

// The part of an X display that a recording covers: one monitor, in the display's pixels.
struct ScreenArea {
    QString display; // as in DISPLAY, e.g. ":0" or "host:10.0"
    QRect rect;
};

// The monitor that holds the mouse pointer on the display the program runs on (DISPLAY),
// read through XRandR; the whole root window when the server has no monitor list. Throws
// korvel::Error when DISPLAY is not set or the display cannot be opened.
ScreenArea pointer_screen_area();

// ffmpeg's x11grab input for an area: "<display>+X,Y".
QString x11grab_input(const ScreenArea& area);

// The Qt screen that shows an area (Qt keeps a screen's top-left corner in device pixels and
// scales its size), or nullptr when none does.
QScreen* screen_showing(const QRect& area);

} // namespace korvel
