#pragma once

// An Xvfb of the test's own on a free display number (-displayfd), for tests that need a
// screen of a given size or layout and may run beside others.

#include "testutil.h"

#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <sys/prctl.h>

#include <csignal>

namespace testutil {

class PrivateDisplay {
public:
    PrivateDisplay() = default;
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // `screen` as Xvfb takes it, e.g. "1280x800x24". Gives the display name (":N"), or an
    // empty text when Xvfb did not come up.
    QString start(const QString& screen) {
        stop();
        _xvfb.setProgram(QStringLiteral("Xvfb"));
        // -displayfd 1: Xvfb picks a free number and writes it to its standard output.
        _xvfb.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-screen"), QStringLiteral("0"), screen,
                            QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                            QStringLiteral("-br")});
        _xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        _xvfb.setStandardErrorFile(QProcess::nullDevice());
        // A test that crashes must not leave its server behind.
        _xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _xvfb.start();
        if (!_xvfb.waitForStarted(10000))
            return QString();
        while (!_xvfb.canReadLine())
            if (!_xvfb.waitForReadyRead(30000))
                return QString();
        _name = QLatin1Char(':') + QString::fromLatin1(_xvfb.readLine()).trimmed();
        return _name;
    }
    QString name() const { return _name; }
    void stop() { testutil::end_process(_xvfb); }

private:
    QProcess _xvfb;
    QString _name;
};

using Monitors = QList<QRect>;

// A client of the private display that lays out its monitors, places a red square and the
// pointer. RandR drops monitors set by a client when it disconnects, so it stays connected
// while the recording runs.
class Desk {
public:
    explicit Desk(const QString& name) : _display(XOpenDisplay(name.toLatin1().constData())) {}
    ~Desk() {
        if (_display)
            XCloseDisplay(_display);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    bool ok() const { return _display != nullptr; }

    // The first monitor takes over the server's one output; the others have none.
    void set_monitors(const Monitors& monitors) {
        const Window root = DefaultRootWindow(_display);
        XRRScreenResources* res = XRRGetScreenResources(_display, root);
        for (qsizetype i = 0; i < monitors.size(); ++i) {
            const QRect& r = monitors[i];
            XRRMonitorInfo* m = XRRAllocateMonitor(_display, i == 0 && res->noutput > 0 ? 1 : 0);
            const QByteArray name = "TEST-" + QByteArray::number(i);
            m->name = XInternAtom(_display, name.constData(), False);
            m->primary = i == 0;
            m->x = r.x();
            m->y = r.y();
            m->width = r.width();
            m->height = r.height();
            m->mwidth = r.width() / 4;
            m->mheight = r.height() / 4;
            if (m->noutput > 0)
                m->outputs[0] = res->outputs[0];
            XRRSetMonitor(_display, root, m);
            XRRFreeMonitors(m);
        }
        XRRFreeScreenResources(res);
        XSync(_display, False);
    }
    void red_square(const QRect& r) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xff0000;
        const Window w =
            XCreateWindow(_display, DefaultRootWindow(_display), r.x(), r.y(), r.width(),
                          r.height(), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(_display, w);
        XSync(_display, False);
    }
    void pointer_to(const QPoint& p) {
        XWarpPointer(_display, 0, DefaultRootWindow(_display), 0, 0, 0, 0, p.x(), p.y());
        XSync(_display, False);
    }

private:
    Display* _display;
};

} // namespace testutil

// Xlib's macros would clash with Qt's names and the generated meta-object code.
#undef Bool
#undef None
#undef Status
#undef Unsorted
