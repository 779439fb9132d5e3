#include "testutil.h"

#include "tray/config.h"
#include "tray/ui/clipboard.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace korvel;

namespace {

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Another X client reads the clipboard. Our event loop keeps running meanwhile, since this
// program is the one that answers its request.
void paste_with_xclip(QByteArray& pasted) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    QVERIFY(xclip.waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(xclip.state(), QProcess::NotRunning, 10000);
    QCOMPARE(xclip.exitCode(), 0);
    pasted = xclip.readAllStandardOutput();
}

// A second X client that takes the clipboard with a timestamp later than any this program
// has seen, without our event loop running in between.
class OtherOwner {
public:
    OtherOwner() {
        _display = XOpenDisplay(nullptr);
        if (!_display)
            return;
        _window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(_display, _window, PropertyChangeMask);
        _clipboard = XInternAtom(_display, "CLIPBOARD", False);
        // Wait for the server clock to move past the first reading, so the claim below is
        // strictly newer than whatever time this program last took from the server.
        const Time first = server_time();
        Time now = first;
        while (now <= first)
            now = server_time();
        XSetSelectionOwner(_display, _clipboard, _window, now);
        XSync(_display, False);
    }
    ~OtherOwner() {
        if (_display) {
            XDestroyWindow(_display, _window);
            XCloseDisplay(_display);
        }
    }
    bool owns() const { return _display && XGetSelectionOwner(_display, _clipboard) == _window; }

private:
    Time server_time() {
        const Atom stamp = XInternAtom(_display, "KORVEL_TEST_STAMP", False);
        XChangeProperty(_display, _window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        XWindowEvent(_display, _window, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    Display* _display = nullptr;
    Window _window = 0;
    Atom _clipboard = 0;
};

} // namespace

class X11ClipboardTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty(),
                 "xclip is needed");
    }

    void cleanup() { QDir(KORVEL_DIR()).removeRecursively(); }

    void another_program_pastes_exactly_the_markdown() {
        QVERIFY(QDir().mkpath(KORVEL_DIR()));
        QFile old(FALLBACK_PATH());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older diagnosis\n");
        old.close();

        const DiagnosisResponse record = DiagnosisResponse::parse(
            R"({"summary": "Caf\u00e9 **crash**\nsecond line", "confidence": "very HIGH",
                "context_for_ai": "Para \ud83d\ude00 one.\n\nPara two."})");
        QVERIFY(copy_diagnosis(record));
        QByteArray pasted;
        paste_with_xclip(pasted);
        QCOMPARE(pasted, format_diagnosis_markdown(record).toUtf8());
        QCOMPARE(read_all(FALLBACK_PATH()), QByteArray("an older diagnosis\n"));
    }

    void clipboard_kept_by_another_program_falls_back_to_the_file() {
        const DiagnosisResponse first = DiagnosisResponse::parse(R"({"summary": "first"})");
        const DiagnosisResponse second = DiagnosisResponse::parse(R"({"summary": "second"})");
        QVERIFY(copy_diagnosis(first));

        // The server ignores our next claim: its timestamp is older than the other client's.
        // Qt still believes it owns the clipboard; the writer must not.
        OtherOwner other;
        QVERIFY(other.owns());
        QCOMPARE(copy_diagnosis(second), false);
        QVERIFY(other.owns());
        QCOMPARE(read_all(FALLBACK_PATH()), format_diagnosis_markdown(second).toUtf8());

        // Once the events are handled, Qt's clock catches up and the copy works again.
        QTRY_VERIFY(!QGuiApplication::clipboard()->ownsClipboard());
        QVERIFY(copy_diagnosis(second));
        QVERIFY(!other.owns());
        QByteArray pasted;
        paste_with_xclip(pasted);
        QCOMPARE(pasted, format_diagnosis_markdown(second).toUtf8());
    }
};

KORVEL_TEST_MAIN(X11ClipboardTest)
#include "test_x11_clipboard.moc"
