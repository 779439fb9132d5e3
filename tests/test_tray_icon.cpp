#include "testutil.h"

#include "tray/ui/tray_icon.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <cmath>

namespace korvel {
// Reads the class-wide icon cache, which the product keeps private.
struct TrayIconProbe {
    static const QMap<QString, QIcon>& icons() { return DalvoTrayIcon::ICONS; }
    static const QList<QIcon>& spinner() { return DalvoTrayIcon::SPINNER_ICONS; }
    static QTimer* timer(const DalvoTrayIcon& icon) { return icon._spinner_timer; }
};
} // namespace korvel

using namespace korvel;
using Probe = TrayIconProbe;

namespace {

// Which cached image an icon shows: "idle", "recording", "ready", "spin0".."spin7", or "?".
QString shown(const DalvoTrayIcon& tray_icon) {
    const qint64 key = tray_icon.icon().cacheKey();
    for (auto it = Probe::icons().cbegin(); it != Probe::icons().cend(); ++it)
        if (it.value().cacheKey() == key)
            return it.key();
    for (int i = 0; i < Probe::spinner().size(); ++i)
        if (Probe::spinner().at(i).cacheKey() == key)
            return QStringLiteral("spin%1").arg(i);
    return QStringLiteral("?");
}

// Qt's default timers may fire up to 5% early to bundle wake-ups, and any amount late on a
// busy machine: accept 6% early and up to `late_ms` late.
bool about(qint64 measured_ms, int expected_ms, int late_ms) {
    return measured_ms >= expected_ms * 94 / 100 && measured_ms < expected_ms + late_ms;
}

QColor pixel_at(const QIcon& icon, int size, double x, double y) {
    const QImage img = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    return img.pixelColor(int(x), int(y));
}

} // namespace

class TrayIconTest : public QObject {
    Q_OBJECT
private slots:
    void new_icon_shows_idle_without_tooltip() {
        DalvoTrayIcon icon;
        QCOMPARE(shown(icon), QStringLiteral("idle"));
        QVERIFY(icon.toolTip().isEmpty());
        QVERIFY(!icon.isVisible());
        QVERIFY(!Probe::timer(icon)->isActive());
    }

    void images_are_the_expected_set() {
        DalvoTrayIcon icon;
        QCOMPARE(Probe::icons().keys(),
                 QStringList({QStringLiteral("idle"), QStringLiteral("ready"),
                              QStringLiteral("recording")}));
        QCOMPARE(Probe::spinner().size(), 8);

        // Every image comes in the hand-drawn sizes, so small panels get sharp pixels.
        QList<QIcon> all = Probe::icons().values() + Probe::spinner();
        for (const QIcon& i : all) {
            QVERIFY(!i.isNull());
            const QList<QSize> sizes = i.availableSizes();
            for (int s : {16, 22, 24, 32, 48, 64})
                QVERIFY2(sizes.contains(QSize(s, s)), qPrintable(QString::number(s)));
        }

        // The right file behind each state: a grey idle mark, a red dot, a green disc.
        const QColor idle = pixel_at(Probe::icons()["idle"], 32, 16, 16);
        QVERIFY(idle.alpha() == 255 && std::abs(idle.red() - idle.blue()) < 30);
        const QColor rec = pixel_at(Probe::icons()["recording"], 32, 16, 6);
        QVERIFY(rec.red() > 200 && rec.green() < 100);
        const QColor ready = pixel_at(Probe::icons()["ready"], 32, 6, 16);
        QVERIFY(ready.green() > 120 && ready.red() < 100);

        // Spinner step k has its bright head at k * 45 degrees clockwise from the top, so the
        // files turn one way in order; the spot 45 degrees further on is only the faint track.
        for (int k = 0; k < 8; ++k) {
            const double a = k * M_PI / 4, ahead = a + M_PI / 4;
            const QColor head =
                pixel_at(Probe::spinner()[k], 64, 32 + 24 * std::sin(a), 32 - 24 * std::cos(a));
            QVERIFY2(head.alpha() > 240 && head.blue() > 200 && head.red() < 120,
                     qPrintable(QString::number(k)));
            const QColor track = pixel_at(Probe::spinner()[k], 64, 32 + 24 * std::sin(ahead),
                                          32 - 24 * std::cos(ahead));
            QVERIFY2(track.alpha() < 140, qPrintable(QString::number(k)));
        }
    }

    void a_second_instance_reuses_the_icons() {
        DalvoTrayIcon first;
        QList<qint64> keys;
        for (const QIcon& i : Probe::icons().values() + Probe::spinner())
            keys << i.cacheKey();

        DalvoTrayIcon second;
        QList<qint64> after;
        for (const QIcon& i : Probe::icons().values() + Probe::spinner())
            after << i.cacheKey();
        QCOMPARE(after, keys);
        QCOMPARE(second.icon().cacheKey(), first.icon().cacheKey());
        second.set_state(AppState::READY);
        QCOMPARE(second.icon().cacheKey(), Probe::icons()["ready"].cacheKey());
    }

    void states_map_to_images_data() {
        QTest::addColumn<AppState>("state");
        QTest::addColumn<QString>("image");
        QTest::newRow("idle") << AppState::IDLE << "idle";
        QTest::newRow("recording") << AppState::RECORDING << "recording";
        QTest::newRow("ready") << AppState::READY << "ready";
    }
    void states_map_to_images() {
        QFETCH(AppState, state);
        QFETCH(QString, image);
        DalvoTrayIcon icon;
        // Start from an image that differs from the expected one, so a no-op would show.
        icon.set_state(state == AppState::RECORDING ? AppState::READY : AppState::RECORDING);
        icon.set_state(state);
        QCOMPARE(shown(icon), image);
        QVERIFY(!Probe::timer(icon)->isActive());
    }

    void spinner_turns_in_order_every_125_ms() {
        DalvoTrayIcon icon;
        icon.set_state(AppState::RECORDING);
        QStringList seen;
        QList<qint64> at;
        QElapsedTimer clock;
        connect(Probe::timer(icon), &QTimer::timeout, this, [&] {
            at << clock.elapsed();
            seen << shown(icon);
        });
        clock.start();
        icon.set_state(AppState::PROCESSING, QStringLiteral("Korvel -- Analyzing..."));
        // The previous image stays until the first step.
        QCOMPARE(shown(icon), QStringLiteral("recording"));
        QCOMPARE(icon.toolTip(), QStringLiteral("Korvel -- Analyzing..."));

        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 9, 5000);
        QCOMPARE(seen, QStringList({"spin0", "spin1", "spin2", "spin3", "spin4", "spin5", "spin6",
                                    "spin7", "spin0"}));
        // Image 0 at about 125 ms, image 0 again at about 1125 ms: one turn per second.
        QVERIFY2(about(at.first(), 125, 275), qPrintable(QString::number(at.first())));
        const qint64 turn = at.last() - at.first();
        QVERIFY2(about(turn, 1000, 500), qPrintable(QString::number(turn)));

        // Entering processing again starts over at image 0, from the image on screen.
        seen.clear();
        icon.set_state(AppState::PROCESSING);
        QVERIFY(shown(icon).startsWith(QLatin1String("spin")));
        QTRY_COMPARE(seen.size(), 1);
        QCOMPARE(seen.first(), QStringLiteral("spin0"));

        // A still state stops the animation at once.
        icon.set_state(AppState::IDLE);
        QCOMPARE(shown(icon), QStringLiteral("idle"));
        QVERIFY(!Probe::timer(icon)->isActive());
    }

    void ready_right_after_processing_never_shows_a_spinner() {
        DalvoTrayIcon icon;
        icon.set_state(AppState::RECORDING);
        QSignalSpy steps(Probe::timer(icon), &QTimer::timeout);
        icon.set_state(AppState::PROCESSING);
        QCoreApplication::processEvents();
        icon.set_state(AppState::READY);
        QCOMPARE(shown(icon), QStringLiteral("ready"));
        QVERIFY(!steps.wait(300));
        QCOMPARE(shown(icon), QStringLiteral("ready"));
    }

    void tooltip_rules() {
        DalvoTrayIcon icon;
        icon.set_state(AppState::PROCESSING, QStringLiteral("Korvel -- Analyzing..."));
        icon.set_state(AppState::READY);
        QCOMPARE(icon.toolTip(), QStringLiteral("Korvel -- Analyzing..."));
        icon.set_state(AppState::IDLE, QStringLiteral("Korvel \u2014 Idle"));
        QCOMPARE(icon.toolTip(), QStringLiteral("Korvel \u2014 Idle"));
    }
};

KORVEL_TEST_MAIN(TrayIconTest)

#include "test_tray_icon.moc"
