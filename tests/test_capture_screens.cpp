// Real recordings with the real ffmpeg on Xvfb servers of the test's own: the capture follows
// the display the program runs on and the monitor under the pointer, at its size and offset.
#include "testutil.h"

#include "tray/capture/capture.h"
#include "tray/config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

// Xlib last: its macros (KeyPress, None, ...) clash with Qt's names.
#include "private_display.h"

using namespace korvel;
using testutil::Desk;
using testutil::Monitors;

namespace {

// Records a private X server with the real ffmpeg and judges the outcome from the finished file,
// by its streams and by colours in its first picture. Each row starts a server, points DISPLAY at
// it, lays out monitors, paints a red square and places the pointer before the capture starts,
// because the capture picks its area from that state. A second test takes the display away and
// expects the start to throw. DISPLAY is process-wide, so each row of either test sets or unsets
// it first.
QJsonObject probe(const QString& path) {
    return testutil::ffprobe(path, {"-show_entries", "stream=codec_type,width,height"});
}

// The first picture of the recording as RGB bytes, row by row.
QByteArray first_frame(const QString& path) {
    // rgb24 has three bytes per pixel and no header, so a 960x600 picture gives exactly 1728000
    // bytes. A timeout gives an empty array, which the caller's size comparison turns into a
    // failure.
    QProcess ffmpeg;
    ffmpeg.start(
        QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
        {"-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.waitForFinished(30000))
        return {};
    return ffmpeg.readAllStandardOutput();
}

// Only the end of the buffer is checked: an x beyond the width would read from the next row. Out
// of range gives an invalid QColor, whose channels are 0 and would pass for black, so compare the
// frame's size before relying on a dark pixel.
QColor pixel(const QByteArray& frame, int width, int x, int y) {
    const qsizetype at = (qsizetype(y) * width + x) * 3;
    if (at + 2 >= frame.size())
        return {};
    // Without the casts, a signed char would turn 255 into -1, which is no valid channel value.
    return QColor(uchar(frame[at]), uchar(frame[at + 1]), uchar(frame[at + 2]));
}

} // namespace

class CaptureScreensTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // When this fails, Qt Test runs none of the test functions.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(),
                 "ffmpeg is not installed");
    }
    void cleanupTestCase() { QDir(RECORDINGS_DIR()).removeRecursively(); }

    void records_the_monitor_under_the_pointer_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<Monitors>("monitors"); // empty: the server's own single monitor
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("size");
        // The expected size is the area scaled to 960 wide with its proportions kept: 800 * 960 /
        // 1280 = 600.
        QTest::newRow("1280x800") << "1280x800x24" << Monitors() << QPoint(10, 10)
                                  << QRect(0, 0, 1280, 800) << QSize(960, 600);
        QTest::newRow("2560x1440") << "2560x1440x24" << Monitors() << QPoint(2000, 1000)
                                   << QRect(0, 0, 2560, 1440) << QSize(960, 540);
        // The second monitor starts where the first ends, at x = 1920, and together they fill the
        // 3200 wide screen. The two rows differ in the pointer, which alone decides the expected
        // area.
        const Monitors two{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        QTest::newRow("two monitors, pointer on the second")
            << "3200x1080x24" << two << QPoint(2500, 500) << QRect(1920, 0, 1280, 1024)
            << QSize(960, 768);
        QTest::newRow("two monitors, pointer on the first")
            << "3200x1080x24" << two << QPoint(300, 900) << QRect(0, 0, 1920, 1080)
            << QSize(960, 540);
    }
    void records_the_monitor_under_the_pointer() {
        QFETCH(QString, screen);
        QFETCH(Monitors, monitors);
        QFETCH(QPoint, pointer);
        QFETCH(QRect, area);
        QFETCH(QSize, size);

        // Never the usual ":0": the capture must follow DISPLAY.
        testutil::PrivateDisplay x;
        testutil::PrivateDisplay other;
        QString name = x.start(screen);
        if (name == QLatin1String(":0"))
            name = other.start(screen);
        QVERIFY2(!name.isEmpty() && name != QLatin1String(":0"), qPrintable(name));
        qputenv("DISPLAY", name.toLatin1());

        // Declared after the servers, so it is destroyed before them.
        Desk desk(name);
        QVERIFY(desk.ok());
        if (!monitors.isEmpty())
            desk.set_monitors(monitors);
        // A red square in the far corner of the monitor to be recorded.
        desk.red_square(QRect(area.right() - 119, area.bottom() - 119, 120, 120));
        desk.pointer_to(pointer);

        ScreenCapture capture(false);
        const QString path = capture.start();
        QCOMPARE(capture.area(), std::optional<QRect>(area));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 20000);
        // A few pictures need real time to be taken.
        QTest::qWait(1000);
        QVERIFY(capture.is_recording());
        QCOMPARE(capture.stop(), std::optional<QString>(path));

        const QJsonArray streams = probe(path)[QStringLiteral("streams")].toArray();
        QCOMPARE(streams.size(), 1);
        QCOMPARE(streams[0].toObject()["width"].toInt(), size.width());
        QCOMPARE(streams[0].toObject()["height"].toInt(), size.height());

        const QByteArray frame = first_frame(path);
        QCOMPARE(frame.size(), qsizetype(size.width()) * size.height() * 3);
        // The square's middle, scaled like the picture; and the monitor's middle, left black.
        const double scale = double(size.width()) / area.width();
        // Positions count from the monitor's corner, not the display's, so a wrong capture offset
        // misses the square. For the 1280x1024 monitor the scale is 0.75 and the point is (915,
        // 723).
        const QColor square = pixel(frame, size.width(), int((area.width() - 60) * scale),
                                    int((area.height() - 60) * scale));
        // The limits leave room for colour shifts from scaling and lossy video.
        QVERIFY2(square.red() > 200 && square.green() < 60 && square.blue() < 60,
                 qPrintable(square.name()));
        const QColor middle = pixel(frame, size.width(), size.width() / 2, size.height() / 2);
        QVERIFY2(middle.red() < 40 && middle.green() < 40 && middle.blue() < 40,
                 qPrintable(middle.name()));
    }

    void without_a_display_the_start_says_so_data() {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QString>("message");
        QTest::newRow("DISPLAY not set") << QByteArray() << "no X display: DISPLAY is not set";
        QTest::newRow("no server there")
            << QByteArray(":4093") << "cannot open the X display :4093";
    }
    void without_a_display_the_start_says_so() {
        QFETCH(QByteArray, display);
        QFETCH(QString, message);
        if (display.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
        ScreenCapture capture(false);
        QString error;
        try {
            // If nothing is thrown, error stays empty and the comparison below fails.
            capture.start();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        QCOMPARE(error, message);
        QVERIFY(!capture.is_recording());
    }
};

KORVEL_TEST_MAIN(CaptureScreensTest)

#include "test_capture_screens.moc"
