/*
 * Asks the X server where the pointer is and picks the monitor rectangle that contains that point.
 * Monitors are cut to the root window first, so the chosen area stays inside it, and the root
 * rectangle itself is used when the list comes back empty. The display connection lives only for
 * the one call.
 */
#include "tray/capture/screen_area.h"

#include "core/errors.h"

#include <QGuiApplication>
#include <QList>
#include <QRect>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace korvel {

namespace {

// unique_ptr skips its deleter for null, so a failed open is not closed.
struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// The monitors the server reports (RandR 1.5), each clipped to the root window: x11grab
// refuses an area that reaches past it.
QList<QRect> monitors(Display* display, Window root, const QRect& root_rect) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // The version is asked only once the extension is known to exist: 1.4 is turned away, 1.5 and
    // 2.0 pass.
    if (!XRRQueryExtension(display, &event_base, &error_base) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return {};
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
    QList<QRect> rects;
    for (int i = 0; info && i < count; ++i) {
        // A 1920 wide monitor at x 1000 on a 2560 wide root keeps 1560 columns; one wholly outside
        // becomes empty and is left out.
        const QRect r = QRect(info[i].x, info[i].y, info[i].width, info[i].height) & root_rect;
        if (!r.isEmpty())
            rects << r;
    }
    if (info)
        XRRFreeMonitors(info);
    return rects;
}

} // namespace

ScreenArea pointer_screen_area() {
    const QString name = qEnvironmentVariable("DISPLAY");
    if (name.isEmpty())
        throw Error(QStringLiteral("no X display: DISPLAY is not set"));
    const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(name.toLocal8Bit().data()));
    if (!display)
        throw Error(QStringLiteral("cannot open the X display %1").arg(name));

    const int screen = DefaultScreen(display.get());
    const Window root = RootWindow(display.get(), screen);
    const QRect root_rect(0, 0, DisplayWidth(display.get(), screen),
                          DisplayHeight(display.get(), screen));
    Window root_return = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    // False when the pointer is on another X screen: x and y then belong to a different root, so
    // the first monitor stays chosen.
    const bool on_screen =
        XQueryPointer(display.get(), root, &root_return, &child, &x, &y, &win_x, &win_y, &mask);

    const QList<QRect> rects = monitors(display.get(), root, root_rect);
    QRect area = rects.isEmpty() ? root_rect : rects.first();
    for (const QRect& r : rects) {
        if (on_screen && r.contains(x, y)) {
            area = r;
            break;
        }
    }
    return {name, area};
}

} // namespace korvel
