// Records a Wayland session's screen through the screencast portal, as the tray does, and
// reports the recorder's cost: CPU (all of this process's threads) per second of recording,
// peak memory, and press -> first picture. Runs inside tests/wayland/session.sh, with a
// terminal showing a running clock so the screen keeps changing. With "sound", the microphone
// is on: ALSA's default input is the monitor of a null sink on a PulseAudio of its own.
//   bench_wayland_capture [seconds per run] [runs] [sound]
#include "tray/capture/capture.h"
#include "tray/capture/screencast.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace korvel;

namespace {

qint64 g_portal_ms = -1;
qint64 g_first_picture_ms = -1;

void catch_timings(QtMsgType, const QMessageLogContext&, const QString& text) {
    static const QRegularExpression portal(QStringLiteral("portal answered in (\\d+) ms"));
    static const QRegularExpression first(QStringLiteral("First picture (\\d+) ms"));
    if (const auto m = portal.match(text); m.hasMatch())
        g_portal_ms = m.captured(1).toLongLong();
    if (const auto m = first.match(text); m.hasMatch())
        g_first_picture_ms = m.captured(1).toLongLong();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool terminal_mapped() {
    QProcess tree;
    tree.start(QStringLiteral("swaymsg"),
               {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
    return tree.waitForFinished(5000) && tree.readAllStandardOutput().contains("\"foot\"");
}

// A sound server for the microphone; false when it did not come up.
bool start_sound(QProcess& pulse, QProcess& listener) {
    const QString dir = QDir::homePath() + QStringLiteral("/bench-pulse");
    QDir().mkpath(dir);
    const QString socket = dir + QStringLiteral("/native");
    qputenv("PULSE_RUNTIME_PATH", dir.toUtf8());
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    pulse.setStandardErrorFile(QProcess::nullDevice());
    pulse.start(QStringLiteral("pulseaudio"),
                {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                 QStringLiteral("-n"), QStringLiteral("--use-pid-file=no"), QStringLiteral("-L"),
                 QStringLiteral("module-null-sink sink_name=bench_null"), QStringLiteral("-L"),
                 QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    QElapsedTimer up;
    up.start();
    while (!QFileInfo::exists(socket)) {
        if (up.elapsed() > 20000)
            return false;
        wait_ms(50);
    }
    QFile asoundrc(QDir::homePath() + QStringLiteral("/.asoundrc"));
    if (!asoundrc.open(QIODevice::WriteOnly))
        return false;
    asoundrc.write("pcm.!default {\n  type pulse\n  device \"bench_null.monitor\"\n}\n"
                   "ctl.!default {\n  type pulse\n}\n");
    asoundrc.close();
    // Keeps the null sink rendering in short blocks, as a microphone delivers.
    listener.setStandardOutputFile(QProcess::nullDevice());
    listener.start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=10"),
                                             QStringLiteral("--device=bench_null.monitor")});
    return listener.waitForStarted(10000);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const bool sound = argc > 3 && QByteArray(argv[3]) == "sound";
    qInstallMessageHandler(catch_timings);

    QProcess pulse, listener;
    if (sound && !start_sound(pulse, listener)) {
        std::fprintf(stderr, "the sound server did not start\n");
        return 1;
    }

    QProcess terminal;
    terminal.start(QStringLiteral("foot"),
                   {QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("while :; do printf '\\r%s' \"$(date +%T.%N)\"; sleep 0.1; "
                                   "done")});
    QElapsedTimer mapped;
    mapped.start();
    while (!terminal_mapped()) {
        if (mapped.elapsed() > 20000) {
            std::fprintf(stderr, "the terminal did not appear\n");
            return 1;
        }
        wait_ms(100);
    }

    // As the tray does at start-up; then one short recording to settle the desktop's side.
    const long idle_kb = rss_kb();
    warm_up_screen_encoder(sound);
    {
        ScreenCapture warm(sound, CaptureRoute::SCREENCAST_PORTAL);
        warm.start();
        wait_ms(1000);
        warm.stop();
    }

    std::vector<double> cpu, start, first;
    for (int run = 0; run < runs; ++run) {
        g_portal_ms = g_first_picture_ms = -1;
        ScreenCapture capture(sound, CaptureRoute::SCREENCAST_PORTAL);
        QElapsedTimer press;
        press.start();
        const double cpu_before = cpu_seconds();
        const QString path = capture.start();
        const qint64 started_ms = press.elapsed();
        wait_ms(seconds * 1000);
        capture.stop();
        const double wall = press.elapsed() / 1000.0;
        cpu.push_back(100.0 * (cpu_seconds() - cpu_before) / wall);
        start.push_back(double(started_ms));
        // The encoder starts once the portal has answered; its first picture follows.
        first.push_back(double(g_first_picture_ms < 0 ? -1 : started_ms + g_first_picture_ms));
        std::printf("run %d: %.1f %% of one core over %.1f s, start() %lld ms (portal %lld ms), "
                    "first picture %.0f ms after the press, file %lld bytes\n",
                    run + 1, cpu.back(), wall, static_cast<long long>(started_ms),
                    static_cast<long long>(g_portal_ms), first.back(),
                    static_cast<long long>(QFileInfo(path).size()));
        QFile::remove(path);
    }
    std::printf("median: %.1f %% of one core, press -> first picture %.0f ms; peak RSS %ld kB "
                "(%ld kB before GStreamer was loaded)\n",
                median(cpu), median(first), peak_rss_kb(), idle_kb);
    terminal.kill();
    terminal.waitForFinished();
    listener.kill();
    listener.waitForFinished();
    pulse.terminate();
    pulse.waitForFinished();
    return 0;
}
