// The pills appear while the user works in another program: that program must keep the
// keyboard focus, and the pills must sit above it. Runs on the real X display :0.
#include "testutil.h"

#include "tray/ui/recording_overlay.h"
#include "tray/ui/status_overlay.h"

#include <QLineEdit>
#include <QProcess>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using namespace korvel;

namespace {

// Thin Xlib helpers, defined at the end of the file so X11's macros stay away from Qt.
unsigned long x_input_focus();
// Top-level windows from bottom to top.
QList<unsigned long> x_stacking_order();
void x_raise(unsigned long window);
// Atom names in the window's _NET_WM_STATE.
QStringList x_net_wm_state(unsigned long window);
// The "input" field of WM_HINTS: whether the window asks the window manager for the focus.
bool x_wm_hints_input(unsigned long window);

// The other program: a line edit in its own process that reports its window and its text.
int run_focus_child(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("focus owner"));
    edit.setGeometry(200, 200, 300, 40);
    QObject::connect(&edit, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("TEXT %s\n", qPrintable(text));
        std::fflush(stdout);
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    std::printf("WID %lu\n", static_cast<unsigned long>(edit.winId()));
    std::fflush(stdout);
    // Ends when the test closes our standard input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            app.quit();
    });
    return app.exec();
}

} // namespace

class OverlayFocusTest : public QObject {
    Q_OBJECT

    QProcess _child;
    unsigned long _child_window = 0;
    QString _child_text;

    void read_child() {
        while (_child.canReadLine()) {
            const QString line = QString::fromUtf8(_child.readLine()).trimmed();
            if (line.startsWith(QLatin1String("WID ")))
                _child_window = line.mid(4).toULong();
            else if (line.startsWith(QLatin1String("TEXT ")))
                _child_text = line.mid(5);
        }
    }

    static void type(const QString& text) {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {"type", "--delay", "30", text});
        QVERIFY(xdotool.waitForFinished(10000));
        QCOMPARE(xdotool.exitCode(), 0);
    }

private slots:
    void initTestCase() {
        connect(&_child, &QProcess::readyReadStandardOutput, this, &OverlayFocusTest::read_child);
        _child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("focus-child")});
        QVERIFY(_child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(_child_window != 0, 20000);
        // With no window manager on the display, the X input focus is what decides where keys
        // go; the child sets it to its own window when it activates.
        QTRY_COMPARE_WITH_TIMEOUT(x_input_focus(), _child_window, 10000);
        type(QStringLiteral("ab"));
        QTRY_COMPARE_WITH_TIMEOUT(_child_text, QStringLiteral("ab"), 10000);
    }

    void cleanupTestCase() {
        if (_child.state() == QProcess::NotRunning)
            return;
        _child.closeWriteChannel();
        if (!_child.waitForFinished(10000)) {
            _child.kill();
            _child.waitForFinished();
        }
    }

    void pills_leave_the_focus_with_the_other_program() {
        RecordingOverlay rec;
        StatusOverlay status;
        rec.start();
        status.show_analyzing();
        QVERIFY(QTest::qWaitForWindowExposed(&rec));
        QVERIFY(QTest::qWaitForWindowExposed(&status));
        status.show_copied();
        QCoreApplication::processEvents();

        QCOMPARE(x_input_focus(), _child_window);
        QVERIFY(!rec.isActiveWindow());
        QVERIFY(!status.isActiveWindow());
        // Keys typed now still reach the other program.
        type(QStringLiteral("cd"));
        QTRY_COMPARE_WITH_TIMEOUT(_child_text, QStringLiteral("abcd"), 10000);
        QCOMPARE(x_input_focus(), _child_window);

        // What a window manager is told: never give these windows the focus, keep them above.
        for (QWidget* pill : {static_cast<QWidget*>(&rec), static_cast<QWidget*>(&status)}) {
            QVERIFY(!x_wm_hints_input(pill->winId()));
            QVERIFY2(x_net_wm_state(pill->winId()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")),
                     qPrintable(x_net_wm_state(pill->winId()).join(' ')));
        }
    }

    void pills_come_up_above_the_other_program() {
        RecordingOverlay rec;
        StatusOverlay status;
        rec.start();
        status.show_analyzing();
        QVERIFY(QTest::qWaitForWindowExposed(&rec));
        QVERIFY(QTest::qWaitForWindowExposed(&status));
        const auto above_child = [&](const QWidget& pill) {
            const QList<unsigned long> order = x_stacking_order();
            const qsizetype child = order.indexOf(_child_window);
            return child >= 0 && order.indexOf(pill.winId()) > child;
        };
        QTRY_VERIFY(above_child(rec));
        QTRY_VERIFY(above_child(status));

        // The other program comes to the front; showing the pills again raises them over it,
        // whether they were hidden meanwhile or not.
        x_raise(_child_window);
        QTRY_VERIFY(!above_child(rec) && !above_child(status));
        rec.start();
        status.show_failed(QStringLiteral("Could not connect"));
        QTRY_VERIFY(above_child(rec));
        QTRY_VERIFY(above_child(status));

        x_raise(_child_window);
        QTRY_VERIFY(!above_child(status));
        status.show_analyzing();
        QTRY_VERIFY(above_child(status));
        QCOMPARE(x_input_focus(), _child_window);
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && QByteArray(argv[1]) == "focus-child")
        return run_focus_child(argc, argv);
    testutil::isolate_home();
    QApplication app(argc, argv);
    OverlayFocusTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// One connection of our own, so the checks never depend on Qt's buffered one.
Display* x_display() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

unsigned long x_input_focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_display(), &focus, &revert);
    return focus;
}

QList<unsigned long> x_stacking_order() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    QList<unsigned long> order;
    if (XQueryTree(x_display(), DefaultRootWindow(x_display()), &root, &parent, &children,
                   &count)) {
        for (unsigned int i = 0; i < count; ++i)
            order << children[i];
        XFree(children);
    }
    return order;
}

void x_raise(unsigned long window) {
    XRaiseWindow(x_display(), window);
    XSync(x_display(), False);
}

QStringList x_net_wm_state(unsigned long window) {
    Display* d = x_display();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QStringList names;
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            names << QString::fromLatin1(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

bool x_wm_hints_input(unsigned long window) {
    XWMHints* hints = XGetWMHints(x_display(), window);
    if (!hints)
        return true; // no hints: a window manager would hand it the focus
    const bool input = !(hints->flags & InputHint) || hints->input;
    XFree(hints);
    return input;
}

} // namespace

#include "test_x11_overlay_focus.moc"
