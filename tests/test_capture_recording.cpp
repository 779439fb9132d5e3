// Real recordings of the X display :0 with the real ffmpeg.
#include "test_capture_log.h"
#include "testutil.h"

#include "tray/capture/capture.h"
#include "tray/capture/kept_recordings.h"
#include "tray/capture/screen_area.h"
#include "tray/config.h"

#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <X11/Xlib.h>

using namespace korvel;

namespace {

QString shown(const std::optional<QString>& path) {
    return path ? *path : QStringLiteral("<none>");
}

// Repaints the root window of the display (DISPLAY, :0 under ctest) in a new colour every 100 ms,
// so that the recording has changing pictures to encode. The root window lies under every other
// window, so other programs on the display are not disturbed.
class RootPainter {
public:
    RootPainter() : _display(XOpenDisplay(nullptr)) {
        if (!_display)
            return;
        QObject::connect(&_timer, &QTimer::timeout, [this] { paint(); });
        _timer.start(100);
        paint();
    }
    ~RootPainter() {
        if (!_display)
            return;
        XSetWindowBackground(_display, DefaultRootWindow(_display), 0);
        XClearWindow(_display, DefaultRootWindow(_display));
        XCloseDisplay(_display);
    }
    RootPainter(const RootPainter&) = delete;
    RootPainter& operator=(const RootPainter&) = delete;
    bool ok() const { return _display != nullptr; }

private:
    void paint() {
        ++_step;
        const unsigned long pixel =
            ((_step * 40) % 256) << 16 | ((_step * 90) % 256) << 8 | ((_step * 150) % 256);
        XSetWindowBackground(_display, DefaultRootWindow(_display), pixel);
        XClearWindow(_display, DefaultRootWindow(_display));
        XFlush(_display);
    }

    Display* _display;
    QTimer _timer;
    unsigned long _step = 0;
};

// The types of the file's top-level MP4 boxes in order; empty when the walk does not end
// exactly at the end of the file (a truncated or damaged file).
QStringList top_level_boxes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = f.size();
    QStringList types;
    qint64 pos = 0;
    while (pos + 8 <= size) {
        f.seek(pos);
        const QByteArray head = f.read(16);
        quint64 length = qFromBigEndian<quint32>(head.constData());
        if (length == 1 && head.size() == 16)
            length = qFromBigEndian<quint64>(head.constData() + 8);
        else if (length == 0)
            length = quint64(size - pos);
        if (length < 8)
            return {};
        types << QString::fromLatin1(head.mid(4, 4));
        pos += qint64(length);
    }
    return pos == size ? types : QStringList();
}

QJsonObject probe(const QString& path) {
    return testutil::ffprobe(
        path, {"-show_entries",
               "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate:format=duration"});
}

} // namespace

class CaptureRecordingTest : public QObject {
    Q_OBJECT
    CaptureEnvironment _env;

private slots:
    void initTestCase() {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(),
                 "ffmpeg is not installed");
        // Xvfb resets when its last client leaves, and refuses connections meanwhile: one
        // connection held throughout keeps it up between the rows.
        _held = XOpenDisplay(nullptr);
    }
    void cleanupTestCase() {
        if (_held)
            XCloseDisplay(_held);
        QDir(RECORDINGS_DIR()).removeRecursively();
    }
    void cleanup() { _env = {}; }

    void records_the_display_data() {
        QTest::addColumn<bool>("native"); // KORVEL_CAPTURE=native
        QTest::addColumn<QRect>("area");  // empty: the monitor under the pointer
        QTest::addColumn<QSize>("size");  // empty: the monitor's own size
        QTest::addColumn<QString>("rate");
        const QString native_rate = QStringLiteral("%1/1").arg(NATIVE_RECORDING_FPS);
        QTest::newRow("960 wide") << false << QRect() << QSize(960, 540) << "30/1";
        QTest::newRow("native size") << true << QRect() << QSize() << native_rate;
        // Part of the display stands in for a monitor of odd size.
        QTest::newRow("native, odd size made even")
            << true << QRect(0, 0, 1365, 767) << QSize(1364, 766) << native_rate;
    }
    void records_the_display() {
        QFETCH(bool, native);
        QFETCH(QRect, area);
        QFETCH(QSize, size);
        QFETCH(QString, rate);
        _env.native = native;
        if (!area.isEmpty()) {
            const QString display = qEnvironmentVariable("DISPLAY");
            _env.screen_area = [display, area] { return ScreenArea{display, area}; };
        }
        RootPainter painter;
        QVERIFY2(painter.ok(), "no X server on :0 (scripts/test.sh starts Xvfb there)");
        CaptureLog captured;
        ScreenCapture capture(false, CaptureRoute::FFMPEG, _env);
        const QString path = capture.start();
        QVERIFY(capture.is_recording());
        // ffmpeg records from the moment it writes the file's head; on a busy machine its
        // start-up alone can take a second or more, which the file does not contain.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 10000);
        QElapsedTimer recording;
        recording.start();
        // A recording needs real seconds to pass; the painter changes the screen meanwhile.
        QTest::qWait(3000);
        QVERIFY(capture.is_recording());
        const double recorded = double(recording.elapsed()) / 1000.0;
        QCOMPARE(shown(capture.stop()), path);
        QVERIFY(!capture.is_recording());
        QCOMPARE(captured.lines(), QStringList({"INFO ffmpeg started: PID <pid>",
                                                "INFO Stopping ffmpeg (PID <pid>, poll=None)...",
                                                "INFO ffmpeg stopped cleanly (returncode=0)"}));

        // A complete file with its index in front.
        const QStringList boxes = top_level_boxes(path);
        QVERIFY2(!boxes.isEmpty(), "the file does not end where its last box ends");
        QCOMPARE(boxes.first(), QStringLiteral("ftyp"));
        QVERIFY2(boxes.contains("moov") && boxes.contains("mdat"), qPrintable(boxes.join(',')));
        QVERIFY2(boxes.indexOf("moov") < boxes.indexOf("mdat"), qPrintable(boxes.join(',')));
        QCOMPARE(check_recording(path).state, RecordingCheck::FINISHED);
        // The user's screen, theirs alone from the file's creation on.
        const auto mode_of = [](const QString& p) {
            struct stat info {};
            return ::stat(QFile::encodeName(p).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
        };
        QCOMPARE(mode_of(path), 0600u);
        QCOMPARE(mode_of(QFileInfo(path).path()), 0700u);

        const QJsonObject info = probe(path);
        const QJsonArray streams = info[QStringLiteral("streams")].toArray();
        QCOMPARE(streams.size(), 1);
        const QJsonObject video = streams[0].toObject();
        QCOMPARE(video["codec_type"].toString(), QStringLiteral("video"));
        QCOMPARE(video["codec_name"].toString(), QStringLiteral("h264"));
        QCOMPARE(video["pix_fmt"].toString(), QStringLiteral("yuv420p"));
        if (size.isEmpty()) {
            const QSize monitor = pointer_screen_area().rect.size();
            size = QSize(monitor.width() & ~1, monitor.height() & ~1);
        }
        QCOMPARE(QSize(video["width"].toInt(), video["height"].toInt()), size);
        QCOMPARE(video["r_frame_rate"].toString(), rate);
        const double duration = info["format"].toObject()["duration"].toString().toDouble();
        QVERIFY2(
            qAbs(duration - recorded) <= 1.0,
            qPrintable(QStringLiteral("file %1 s, recorded %2 s").arg(duration).arg(recorded)));
    }

private:
    Display* _held = nullptr;
};

KORVEL_TEST_MAIN(CaptureRecordingTest)

// Xlib's macros would clash with the generated meta-object code.
#undef Bool
#undef None
#undef Status
#undef Unsorted
#include "test_capture_recording.moc"
