/*
 * Checks the two pills the tray shows, one while recording and one for the state of the analysis,
 * by what they paint and when they change. The appearance tests render a pill into an image and
 * compare colours, ink positions and shape with fixed values, stepping the pill by hand through
 * the probes. The timing tests let the event loop run and measure timer steps and hiding against a
 * clock, with room for a busy machine. The probes are the way in to the private state and timers
 * that both kinds need.
 */
#include "testutil.h"

#include "tray/ui/recording_overlay.h"
#include "tray/ui/status_overlay.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>

#include <functional>
#include <map>

namespace korvel {
// Reads the overlays' private state; the product API stays as small as the controller needs.
struct RecordingOverlayProbe {
    static int elapsed(const RecordingOverlay& o) { return o._elapsed; }
    static bool dot_visible(const RecordingOverlay& o) { return o._dot_visible; }
    // tick and blink run the same steps as the timers do, so a rendering test can reach a given
    // second or dot state without waiting for it.
    static void tick(RecordingOverlay& o) { o._tick(); }
    static void blink(RecordingOverlay& o) { o._blink(); }
    static QTimer* blink_timer(const RecordingOverlay& o) { return o._blink_timer; }
    static QTimer* tick_timer(const RecordingOverlay& o) { return o._tick_timer; }
};
// advance moves the spinner one step by hand, while spinner_timer lets a test watch the real steps
// or see whether they have stopped.
struct StatusOverlayProbe {
    static QString text(const StatusOverlay& o) { return o._text; }
    static int spinner_idx(const StatusOverlay& o) { return o._spinner_idx; }
    static QTimer* spinner_timer(const StatusOverlay& o) { return o._spinner_timer; }
    static void advance(StatusOverlay& o) { o._advance_spinner(); }
};
} // namespace korvel

using namespace korvel;
using RecProbe = RecordingOverlayProbe;
using StatusProbe = StatusOverlayProbe;

namespace {

// What the widget paints, on a transparent image: exactly what reaches the screen through
// its translucent window.
QImage render(QWidget& w) {
    // A new QImage holds undefined pixels, so it is cleared before painting. The conversion at the
    // end turns premultiplied values back into plain colours, which the tests can compare with the
    // QColor they expect.
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w.render(&img);
    return img.convertToFormat(QImage::Format_ARGB32);
}

// Alpha is compared like the other channels. The small tolerance covers rounding in translucent
// colours: 30 at alpha 210 is stored as 25 and comes back as 30, but other values can come back
// one off.
bool same(const QColor& c, const QColor& want, int tolerance = 2) {
    return std::abs(c.red() - want.red()) <= tolerance &&
           std::abs(c.green() - want.green()) <= tolerance &&
           std::abs(c.blue() - want.blue()) <= tolerance &&
           std::abs(c.alpha() - want.alpha()) <= tolerance;
}

// Pixels fully covered by text of colour `c` (opaque and close to it) inside `box`.
QRect ink_box(const QImage& img, const QColor& c, const QRect& box) {
    // Starts as a null rectangle and grows by each matching pixel; the result is in image
    // coordinates. Partly covered glyph edges do not count: half covered over an alpha of 210 a
    // pixel reaches about 232, not 255. With no match left() is 0 and right() is -1, so the lower
    // bounds on left() in the tests fail as they should.
    QRect found;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (p.alpha() == 255 && std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) +
                                            std::abs(p.blue() - c.blue()) <
                                        40)
                found |= QRect(x, y, 1, 1);
        }
    return found;
}

QString describe(const QColor& c) {
    return QStringLiteral("(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// The corners lie outside the half-circle ends; the ends' middle rows reach the edges.
void check_pill_shape(const QImage& img, const QColor& bg) {
    // A failed QVERIFY2 returns from this helper only, so its callers ask
    // QTest::currentTestFailed() before they go on. The point (3, 2) is outside the curve as well:
    // in a pill 36 high its centre lies about 21 from the centre of the end, whose radius is 18.
    const int w = img.width(), h = img.height();
    for (QPoint corner : {QPoint(0, 0), QPoint(1, 1), QPoint(w - 1, 0), QPoint(w - 2, 1),
                          QPoint(0, h - 1), QPoint(w - 1, h - 1), QPoint(3, 2)})
        QVERIFY2(img.pixelColor(corner).alpha() == 0,
                 qPrintable(QStringLiteral("corner %1,%2").arg(corner.x()).arg(corner.y())));
    QVERIFY(img.pixelColor(1, h / 2).alpha() > 150);
    QVERIFY(img.pixelColor(w - 2, h / 2).alpha() > 150);
    // Row 3 is above all text and the middle column is away from both ends, so this pixel shows
    // the bare background.
    const QColor inside = img.pixelColor(w / 2, 3);
    QVERIFY2(same(inside, bg), qPrintable(describe(inside)));
}

// Qt's default timers may fire up to 5% early to bundle wake-ups, and any amount late on a
// busy machine: accept 6% early and up to `late_ms` late.
bool about(qint64 measured_ms, int expected_ms, int late_ms) {
    // Whole-number arithmetic: 500 ms with 400 late accepts 470 to 899, and 120 ms with 280 late
    // accepts 112 to 399.
    return measured_ms >= expected_ms * 94 / 100 && measured_ms < expected_ms + late_ms;
}

// The expected colours of the REC pill. The background is translucent and the rest opaque, which
// is what lets ink_box tell text from background by alpha.
const QColor kRecBg(30, 30, 30, 210);
const QColor kDot(255, 50, 50);
const QColor kRecLabel(255, 70, 70);
const QColor kTime(200, 200, 200);

} // namespace

class OverlaysTest : public QObject {
    Q_OBJECT
private slots:
    // ---- placement, shared by both pills

    void positions_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("rec");
        QTest::addColumn<QPoint>("status");
        // The pill keeps 20 px from the top and from QRect::right(), which is left + width - 1.
        // Here that is 1919, so x is 1919 - 130 - 20 = 1769 for the REC pill and 1919 - 260 - 20 =
        // 1639 for the status pill.
        QTest::newRow("1920x1040 at origin")
            << QRect(0, 0, 1920, 1040) << QPoint(1769, 20) << QPoint(1639, 20);
        QTest::newRow("primary screen at x 1920")
            << QRect(1920, 0, 1920, 1080) << QPoint(3689, 20) << QPoint(3559, 20);
        // The right edge is at -1 here, which gives -1 - 150 = -151 and -1 - 280 = -281. The top
        // is the panel's 27 plus 20.
        QTest::newRow("panel on top, screen left of origin")
            << QRect(-1280, 27, 1280, 997) << QPoint(-151, 47) << QPoint(-281, 47);
    }
    void positions() {
        QFETCH(QRect, available);
        QFETCH(QPoint, rec);
        QFETCH(QPoint, status);
        QCOMPARE(RecordingOverlay::position_for(available), rec);
        QCOMPARE(StatusOverlay::position_for(available), status);
    }

    void pills_follow_the_primary_screen() {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        RecordingOverlay rec;
        rec.start();
        QCOMPARE(rec.pos(), RecordingOverlay::position_for(available));
        StatusOverlay status;
        // show_failed takes a message, and a member pointer cannot use its default argument, so it
        // is called separately below the loop.
        for (auto show : {&StatusOverlay::show_analyzing, &StatusOverlay::show_copied}) {
            // Moved away before each call; otherwise the position left by the previous call would
            // pass the check.
            status.move(0, 0);
            (status.*show)();
            QCOMPARE(status.pos(), StatusOverlay::position_for(available));
        }
        status.move(0, 0);
        status.show_failed();
        QCOMPARE(status.pos(), StatusOverlay::position_for(available));
    }

    void window_set_up() {
        RecordingOverlay rec;
        StatusOverlay status;
        // The whole set of flags is compared, so an added flag fails as well as a missing one.
        // Refusing the focus matters most: a pill that took it would draw the user's typing away
        // from their own window.
        const Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                      Qt::Tool | Qt::WindowDoesNotAcceptFocus;
        QCOMPARE(rec.windowFlags(), flags);
        QCOMPARE(status.windowFlags(), flags);
        QCOMPARE(rec.size(), QSize(130, 36));
        QCOMPARE(status.size(), QSize(260, 40));
        // Equal limits mean a fixed size. The rendering tests rely on it, since their pixel
        // positions hold for 130x36 and 260x40 alone.
        QCOMPARE(rec.minimumSize(), rec.maximumSize());
        QCOMPARE(status.minimumSize(), status.maximumSize());
        QVERIFY(!rec.isVisible());
        QVERIFY(!status.isVisible());
    }

    // ---- REC pill

    void elapsed_text_data() {
        // Minutes are not padded and do not turn into hours: 65 s is 1:05 and 3600 s is 60:00.
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0 << "0:00";
        QTest::newRow("9") << 9 << "0:09";
        QTest::newRow("59") << 59 << "0:59";
        QTest::newRow("60") << 60 << "1:00";
        QTest::newRow("65") << 65 << "1:05";
        QTest::newRow("600") << 600 << "10:00";
        QTest::newRow("an hour") << 3600 << "60:00";
    }
    void elapsed_text() {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(RecordingOverlay::elapsed_text(seconds), text);
    }

    void rec_pill_rendering() {
        RecordingOverlay rec;
        // No event loop runs in this test, so the pill's own timers cannot fire between two
        // renderings, and each change below comes from a probe call.
        rec.start();
        QImage img = render(rec);
        check_pill_shape(img, kRecBg);
        if (QTest::currentTestFailed())
            return;

        // The dot, "REC" from x 34 and the time from x 78, both on the baseline at y 25.
        QVERIFY2(same(img.pixelColor(21, 18), kDot), qPrintable(describe(img.pixelColor(21, 18))));
        // The wide tolerance allows for a soft edge of the dot. The dot's own colour would still
        // fail, as its red is 225 away from the background's.
        QVERIFY(same(img.pixelColor(15, 12), kRecBg, 40)); // outside the dot's circle
        // The search starts 5 px before the expected x 34, so a label drawn too far left is found
        // and fails the bound.
        const QRect label = ink_box(img, kRecLabel, QRect(29, 0, 45, 36));
        QVERIFY(!label.isEmpty());
        QVERIFY2(label.left() >= 34 && label.left() <= 36,
                 qPrintable(QString::number(label.left())));
        QVERIFY2(label.right() < 76, qPrintable(QString::number(label.right())));
        // With the baseline at y 25 the lowest fully inked row is the one above it, 24.
        QCOMPARE(label.bottom(), 24);
        QVERIFY(label.top() >= 11);
        const QRect time = ink_box(img, kTime, QRect(70, 0, 60, 36));
        QVERIFY(!time.isEmpty());
        QVERIFY2(time.left() >= 78 && time.left() <= 80, qPrintable(QString::number(time.left())));
        QCOMPARE(time.bottom(), 24);
        // Each colour is also looked for on the other's side, which shows that the label and the
        // time do not run into each other.
        QVERIFY(ink_box(img, kTime, QRect(0, 0, 74, 36)).isEmpty());
        QVERIFY(ink_box(img, kRecLabel, QRect(76, 0, 54, 36)).isEmpty());

        // Dot hidden: the rest is still drawn, and only the dot's pixels change.
        RecProbe::blink(rec);
        QVERIFY(!RecProbe::dot_visible(rec));
        const QImage blinked = render(rec);
        QVERIFY(same(blinked.pixelColor(21, 18), kRecBg));
        // From x 30 on the two images must be identical, which leaves only the dot's area free to
        // change.
        QCOMPARE(blinked.copy(30, 0, 100, 36), img.copy(30, 0, 100, 36));
        check_pill_shape(blinked, kRecBg);
        if (QTest::currentTestFailed())
            return;

        // Ticks change the time text and nothing left of it.
        for (int i = 0; i < 9; ++i)
            RecProbe::tick(rec);
        QCOMPARE(RecProbe::elapsed(rec), 9);
        const QImage ticked = render(rec);
        // The dot is hidden in both images, because a tick does not touch it; everything up to x
        // 75 has to be the same.
        QCOMPARE(ticked.copy(0, 0, 76, 36), blinked.copy(0, 0, 76, 36));
        QVERIFY(ticked.copy(76, 0, 54, 36) != blinked.copy(76, 0, 54, 36));

        // A fresh start shows the dot and 0:00 again.
        rec.stop();
        QCOMPARE(RecProbe::elapsed(rec), 9); // kept while hidden
        rec.start();
        // Comparing with the very first image covers both resets at once: the dot was hidden and
        // the count stood at 9 before this start.
        QCOMPARE(render(rec), img);
    }

    void rec_pill_timers() {
        RecordingOverlay rec;
        QVERIFY(!RecProbe::blink_timer(rec)->isActive());
        QVERIFY(!RecProbe::tick_timer(rec)->isActive());
        // The clock starts before the pill, so the measured times include the start itself and
        // cannot come out short.
        QElapsedTimer clock;
        clock.start();
        rec.start();
        QVERIFY(rec.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(RecProbe::dot_visible(rec), false, 2000);
        const qint64 off = clock.elapsed();
        // The first blink, after 500 ms, hides the dot and the second, at 1000 ms, shows it again.
        // The first tick is due at 1000 ms too.
        QVERIFY2(about(off, 500, 400), qPrintable(QString::number(off)));
        QTRY_COMPARE_WITH_TIMEOUT(RecProbe::dot_visible(rec), true, 2000);
        const qint64 on = clock.elapsed();
        QVERIFY2(about(on, 1000, 500), qPrintable(QString::number(on)));
        QTRY_COMPARE_WITH_TIMEOUT(RecProbe::elapsed(rec), 1, 2000);
        const qint64 tick = clock.elapsed();
        QVERIFY2(about(tick, 1000, 500), qPrintable(QString::number(tick)));
        QTRY_COMPARE_WITH_TIMEOUT(RecProbe::elapsed(rec), 2, 2000);
        // Only a lower bound: two ticks of 1000 ms, each up to 6% early, make 1880 ms.
        QVERIFY(clock.elapsed() >= 1880);

        rec.stop();
        QVERIFY(!rec.isVisible());
        QVERIFY(!RecProbe::blink_timer(rec)->isActive());
        QVERIFY(!RecProbe::tick_timer(rec)->isActive());
        rec.stop(); // on a hidden pill: nothing happens
        QVERIFY(!rec.isVisible());
        QCOMPARE(RecProbe::elapsed(rec), 2);
    }

    // ---- status pill

    void status_looks_data() {
        QTest::addColumn<int>("look");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QColor>("bg");
        QTest::addColumn<int>("text_x");
        // The look number picks the call in the test: 0 stays with show_analyzing, 1 is
        // show_copied and 2 is show_failed. The text starts at 36 where the spinner stands before
        // it and at 16 where there is none.
        QTest::newRow("analyzing")
            << 0 << "Analyzing..." << QColor(180, 180, 255) << QColor(30, 30, 50, 220) << 36;
        QTest::newRow("copied") << 1 << "Copied to clipboard!" << QColor(100, 255, 130)
                                << QColor(20, 50, 20, 220) << 16;
        QTest::newRow("failed") << 2 << "Analysis failed" << QColor(255, 100, 100)
                                << QColor(50, 20, 20, 220) << 16;
    }
    void status_looks() {
        QFETCH(int, look);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        QFETCH(QColor, bg);
        QFETCH(int, text_x);
        StatusOverlay status;
        // Every look from any other look: go through the analyzing one first.
        status.show_analyzing();
        if (look == 1)
            status.show_copied();
        else if (look == 2)
            status.show_failed();
        QCOMPARE(StatusProbe::text(status), text);
        QVERIFY(status.isVisible());

        const QImage img = render(status);
        check_pill_shape(img, bg);
        if (QTest::currentTestFailed())
            return;
        // The spinner glyph sits from x 16, the text from text_x; nothing left of 16.
        QVERIFY(ink_box(img, color, QRect(0, 0, 16, 40)).isEmpty());
        // Columns 16 to 33 hold the spinner in the analyzing look, and the first letters of the
        // text in the two others.
        const QRect spinner = ink_box(img, color, QRect(16, 0, 18, 40));
        if (text_x == 36) {
            QVERIFY(!spinner.isEmpty());
            QVERIFY(spinner.bottom() <= 27);
            const QRect words = ink_box(img, color, QRect(34, 0, 226, 40));
            QVERIFY2(words.left() >= 36 && words.left() <= 38,
                     qPrintable(QString::number(words.left())));
        } else {
            // The text's first letter starts at 16: ink in the first few columns.
            QVERIFY2(spinner.left() >= 16 && spinner.left() <= 18,
                     qPrintable(QString::number(spinner.left())));
        }
    }

    void spinner_glyphs_in_order() {
        // Each step's glyph, compared with the braille pattern drawn alone in the same place
        // on the same background.
        const QString expected = QStringLiteral("⠋⠙⠹⠸⠼⠴⠦⠧⠋");
        // Eight different glyphs and the first one again, so that the loop also covers the wrap
        // from the last step to the first. The count would be off if the compiler had read the
        // source in another encoding.
        QCOMPARE(expected.size(), 9);
        StatusOverlay status;
        status.show_analyzing();
        // The reference below is a plain filled rectangle with no rounded ends, so only an area
        // that the pill covers completely can be compared.
        const QRect glyph_area(14, 6, 20, 28); // inside the pill's rounded end
        QImage previous;
        for (int step = 0; step < expected.size(); ++step) {
            QImage ref(status.size(), QImage::Format_ARGB32_Premultiplied);
            ref.fill(QColor(30, 30, 50, 220));
            {
                // The inner block ends the painter before the image is converted.
                QPainter p(&ref);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(QColor(180, 180, 255));
                p.setFont(QFont(QStringLiteral("Segoe UI"), 13));
                p.drawText(QPointF(16, 27), expected.mid(step, 1));
            }
            const QImage want = ref.convertToFormat(QImage::Format_ARGB32).copy(glyph_area);
            const QImage mine = render(status).copy(glyph_area);
            // Each pixel that is off adds one, so the failure message tells a slight shift from a
            // wrong glyph.
            int differ = 0;
            for (int y = 0; y < want.height(); ++y)
                for (int x = 0; x < want.width(); ++x)
                    differ += !same(mine.pixelColor(x, y), want.pixelColor(x, y), 3);
            QVERIFY2(differ == 0,
                     qPrintable(QStringLiteral("step %1: %2 pixels differ").arg(step).arg(differ)));
            // In the first step `previous` is still a null image, so the comparison passes there
            // by itself; from the second step on it compares neighbouring glyphs.
            QVERIFY(mine != previous); // real glyphs, not one fallback box for all
            previous = mine;
            StatusProbe::advance(status);
        }
    }

    void spinner_steps_every_120_ms_and_runs_on() {
        StatusOverlay status;
        QList<int> seen;
        QList<qint64> at;
        QElapsedTimer clock;
        // Qt calls slots in the order they were connected. The overlay's own slot is there first,
        // so the index read here is the one after the step, and the list starts with 1, not 0.
        connect(StatusProbe::spinner_timer(status), &QTimer::timeout, this, [&] {
            at << clock.elapsed();
            seen << StatusProbe::spinner_idx(status);
        });
        QCOMPARE(StatusProbe::spinner_idx(status), 0);
        clock.start();
        status.show_analyzing();
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 9, 5000);
        // Nine steps cross the wrap once: 7 is followed by 0.
        QCOMPARE(seen, QList<int>({1, 2, 3, 4, 5, 6, 7, 0, 1}));
        QVERIFY2(about(at.first(), 120, 280), qPrintable(QString::number(at.first())));
        const qint64 eight = at.last() - at.first();
        // Nine timeouts enclose eight intervals, 8 * 120 = 960 ms. Measured from the first
        // timeout, the start-up time stays out of it.
        QVERIFY2(about(eight, 960, 440), qPrintable(QString::number(eight)));

        // A result stops the spinner where it is; the next analysis carries on from there.
        status.show_copied();
        const int stopped = StatusProbe::spinner_idx(status);
        QVERIFY(!StatusProbe::spinner_timer(status)->isActive());
        seen.clear();
        status.show_analyzing();
        QCOMPARE(StatusProbe::spinner_idx(status), stopped);
        QTRY_COMPARE(seen.size(), 1);
        // The modulo covers a stop at the last glyph: from 7 the next step is 0.
        QCOMPARE(seen.first(), (stopped + 1) % 8);
    }

    void analyzing_requests_no_repaint() {
        StatusOverlay status;
        // The spinner index at each paint: a paint asked for by show_analyzing itself would
        // come before the first step and still see the old index.
        QList<int> painted_at_step;
        // Overriding a virtual needs no Q_OBJECT, so the filter can be a local struct. It returns
        // false, which lets every event go on to the overlay.
        struct Counter : QObject {
            StatusOverlay* overlay;
            QList<int>* seen;
            Counter(StatusOverlay* o, QList<int>* s) : overlay(o), seen(s) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint)
                    *seen << StatusProbe::spinner_idx(*overlay);
                return false;
            }
        } counter(&status, &painted_at_step);
        status.installEventFilter(&counter);

        // Shown from hidden: painted right away with the new look.
        status.show_copied();
        QVERIFY(QTest::qWaitForWindowExposed(&status));
        QTRY_VERIFY(!painted_at_step.isEmpty());
        // Let the result's paints settle, then switch while visible.
        for (qsizetype before = -1; before != painted_at_step.size();) {
            // Goes round until a pass adds no paint. Starting from -1 guarantees at least one
            // pass, even when the list is empty.
            before = painted_at_step.size();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        painted_at_step.clear();
        status.show_analyzing();
        QTRY_VERIFY(!painted_at_step.isEmpty());
        // The index is still 0 when the analysis starts, as the spinner has not run yet. A first
        // paint that sees 1 or more was therefore caused by a step.
        QVERIFY(painted_at_step.first() >= 1);
    }

    void failed_text_keeps_35_code_points_data() {
        QTest::addColumn<QString>("msg");
        QTest::addColumn<QString>("shown");
        // The limit counts code points, not QChars. An emoji takes two QChars, so 34 letters and
        // one emoji are 36 QChars but 35 code points, and are kept whole.
        const QString a35(35, QLatin1Char('a'));
        const QString emoji = QStringLiteral("\U0001F600");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("short") << "Could not connect"
                               << "Could not connect";
        QTest::newRow("35") << a35 << a35;
        QTest::newRow("36") << a35 + "b" << a35;
        QTest::newRow("37") << a35 + "bc" << a35;
        QTest::newRow("emoji counts once")
            << QString(34, QLatin1Char('a')) + emoji + "b" << QString(34, QLatin1Char('a')) + emoji;
        QTest::newRow("emoji at the cut is not split")
            << QString(34, QLatin1Char('a')) + emoji + emoji
            << QString(34, QLatin1Char('a')) + emoji;
        // 35 emoji are 70 QChars; a cut by QChars would leave 17 and a half.
        QTest::newRow("all emoji") << emoji.repeated(40) << emoji.repeated(35);
        QTest::newRow("accents") << QStringLiteral(
                                        "Échec: réseau indisponible à l'instant, réessayez")
                                 << QStringLiteral("Échec: réseau indisponible à l'inst");
    }
    void failed_text_keeps_35_code_points() {
        QFETCH(QString, msg);
        QFETCH(QString, shown);
        StatusOverlay status;
        status.show_failed(msg);
        QCOMPARE(StatusProbe::text(status), shown);
        QVERIFY(status.isVisible());
    }

    void long_text_is_cut_at_the_edge() {
        StatusOverlay status;
        // The widest case that the limit of 35 lets through: that many W's need more room than the
        // pill has.
        status.show_failed(QString(35, QLatin1Char('W')));
        const QImage img = render(status);
        // Ink reaches the right end and nothing is painted outside the pill.
        const QRect ink = ink_box(img, QColor(255, 100, 100), QRect(0, 0, 260, 40));
        // The last 20 columns belong to the rounded end, so ink there shows that the text runs up
        // to the edge and is not shortened earlier.
        QVERIFY2(ink.right() >= 240, qPrintable(QString::number(ink.right())));
        QCOMPARE(img.pixelColor(259, 0).alpha(), 0);
    }

    void results_hide_after_their_delay() {
        // Four pills on one clock, so the waits overlap: a green result, a red one, a green
        // one replaced by a red one 1000 ms later, and a green one replaced by "Analyzing...".
        StatusOverlay copied, failed, replaced, cancelled;
        QElapsedTimer clock;
        std::map<StatusOverlay*, qint64> hidden_at;
        // One filter watches all four pills and tells them apart by the object it is given. It is
        // declared after them and after the map, so it is destroyed first, and the pill that is
        // still visible at the end cannot write to a map that is gone.
        struct HideWatch : QObject {
            std::function<void(QObject*)> on_hide;
            bool eventFilter(QObject* o, QEvent* e) override {
                if (e->type() == QEvent::Hide)
                    on_hide(o);
                return false;
            }
        } watch;
        watch.on_hide = [&](QObject* o) {
            // The cast holds because the filter is installed on StatusOverlay objects only.
            hidden_at[static_cast<StatusOverlay*>(o)] = clock.elapsed();
        };
        for (StatusOverlay* o : {&copied, &failed, &replaced, &cancelled})
            o->installEventFilter(&watch);

        clock.start();
        copied.show_copied();
        failed.show_failed();
        replaced.show_copied();
        cancelled.show_copied();
        // Has to cancel the hide that show_copied has just scheduled; otherwise "Analyzing..."
        // would vanish after 2500 ms.
        cancelled.show_analyzing();
        qint64 replaced_at = -1;
        QTimer second_result;
        second_result.setSingleShot(true);
        connect(&second_result, &QTimer::timeout, this, [&] {
            replaced_at = clock.elapsed();
            replaced.show_failed();
        });
        second_result.start(1000);

        // The last to hide is the replaced pill, due at about 1000 + 4000 = 5000 ms, so 8000
        // leaves room for late timers.
        QTRY_VERIFY_WITH_TIMEOUT(hidden_at.count(&copied) && hidden_at.count(&failed) &&
                                     hidden_at.count(&replaced),
                                 8000);
        // Accepts 2350 to 3199 ms here, and 3760 to 4699 ms for the red result below.
        QVERIFY2(about(hidden_at[&copied], 2500, 700),
                 qPrintable(QString::number(hidden_at[&copied])));
        QVERIFY2(about(hidden_at[&failed], 4000, 700),
                 qPrintable(QString::number(hidden_at[&failed])));
        // The second result gets its own full delay, not what was left of the first one's.
        const qint64 after_second = hidden_at[&replaced] - replaced_at;
        // Had the first result's timer kept running, the pill would have gone about 1500 ms after
        // the change, far below the 3760 ms needed here.
        QVERIFY2(about(after_second, 4000, 700), qPrintable(QString::number(after_second)));
        // "Analyzing..." stays until a result comes.
        QVERIFY(!hidden_at.count(&cancelled));
        // By now the replaced pill has had its full time, so the 2500 ms of the cancelled green
        // result are long over and a hide still pending would have shown.
        QVERIFY(cancelled.isVisible());
        QCOMPARE(StatusProbe::text(cancelled), QStringLiteral("Analyzing..."));
        // Hiding changes nothing else.
        QCOMPARE(StatusProbe::text(copied), QStringLiteral("Copied to clipboard!"));
        QCOMPARE(StatusProbe::text(failed), QStringLiteral("Analysis failed"));
    }
};

KORVEL_TEST_MAIN(OverlaysTest)

#include "test_overlays.moc"
