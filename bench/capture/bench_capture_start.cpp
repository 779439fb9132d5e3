// Measures what a user waits for at the hotkey press on screens of different sizes: from the
// controller's call of `ScreenCapture::start` (what the press does) to the file's first bytes
// and to its first frame, each on an Xvfb of its own at 1280x800 and 2560x1440 (microphone
// off); and the cost of the microphone probe that runs before a start with the microphone on.
// Run it through bench/capture/run.sh.
#include "tray/capture/capture.h"
#include "tray/capture/mic_probe.h"
#include "tray/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>

namespace {

void quiet_handler(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Stats {
    double median, min, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}
void print_row(const QString& what, const Stats& s, const char* unit) {
    std::printf("| %-52s | %8.2f | %8.2f | %8.2f | %s |\n", qPrintable(what), s.median, s.min,
                s.max, unit);
}

// An Xvfb on a free display number, ended with this object.
class Xvfb {
public:
    explicit Xvfb(const QString& screen) {
        _proc.start(QStringLiteral("Xvfb"),
                    {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
        _proc.setStandardErrorFile(QProcess::nullDevice());
        while (_proc.waitForReadyRead(30000) && !_proc.canReadLine()) {
        }
        if (_proc.canReadLine())
            name = QLatin1Char(':') + QString::fromLatin1(_proc.readLine()).trimmed();
    }
    ~Xvfb() {
        _proc.terminate();
        _proc.waitForFinished(5000);
    }
    QString name;

private:
    QProcess _proc;
};

// Repaints the root window ten times a second, so every frame changes.
void paint(Display* display, unsigned long step) {
    const unsigned long pixel =
        ((step * 40) % 256) << 16 | ((step * 90) % 256) << 8 | ((step * 150) % 256);
    XSetWindowBackground(display, DefaultRootWindow(display), pixel);
    XClearWindow(display, DefaultRootWindow(display));
    XFlush(display);
}

struct Start {
    double first_bytes_ms = 0; // ffmpeg has opened the display and written the file's head
    double first_frame_ms = 0; // the first frame in the file was taken
};

double duration_of(const QString& path) {
    QProcess probe;
    probe.start(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                {"-v", "error", "-show_entries", "format=duration", "-of",
                 "default=noprint_wrappers=1:nokey=1", path});
    probe.waitForFinished(30000);
    return probe.readAllStandardOutput().trimmed().toDouble();
}

Start one_start(Display* display, unsigned long& step) {
    Start s;
    korvel::ScreenCapture capture(false);
    QElapsedTimer clock;
    clock.start();
    const QString path = capture.start();
    // ffmpeg buffers its output, so the file's size does not show the first frame. The file
    // holds the frames from the first one to the "q" without a gap: the first one was taken
    // at the time of the "q" minus the file's duration.
    QElapsedTimer painted;
    painted.start();
    qint64 since_bytes = -1;
    while (true) {
        if (QFileInfo(path).size() > 0 && since_bytes < 0) {
            s.first_bytes_ms = double(clock.nsecsElapsed()) / 1e6;
            since_bytes = clock.elapsed();
        }
        if (since_bytes >= 0 && clock.elapsed() - since_bytes >= 2000)
            break;
        if (clock.elapsed() > 60000 || !capture.is_recording()) {
            std::fprintf(stderr, "ffmpeg did not start recording\n");
            std::exit(1);
        }
        if (painted.elapsed() >= 100) {
            paint(display, ++step);
            painted.restart();
        }
        QThread::usleep(500);
    }
    const double q_ms = double(clock.nsecsElapsed()) / 1e6;
    capture.stop();
    s.first_frame_ms = q_ms - duration_of(path) * 1000.0;
    QFile::remove(path);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    QByteArray home = QDir::tempPath().toUtf8() + "/korvel-bench-XXXXXX";
    if (!mkdtemp(home.data()))
        return 1;
    qputenv("HOME", home);
    // ALSA reads ~/.asoundrc: the run script's routing to its sound server goes there.
    const QString asoundrc = qEnvironmentVariable("KORVEL_BENCH_ASOUNDRC");
    if (!asoundrc.isEmpty())
        QFile::copy(asoundrc, QString::fromUtf8(home) + QStringLiteral("/.asoundrc"));
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet_handler);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const int probes = argc > 2 ? std::atoi(argv[2]) : 50;
    const bool skip_screens = argc > 3 && QByteArray(argv[3]) == "probe-only";

    std::printf("| %-52s | %8s | %8s | %8s | unit |\n", "measure", "median", "min", "max");
    std::printf("|%s|----------|----------|----------|------|\n", std::string(54, '-').c_str());

    for (const char* screen : {"1280x800x24", "2560x1440x24"}) {
        if (skip_screens)
            break;
        Xvfb x(QString::fromLatin1(screen));
        if (x.name.isEmpty()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        qputenv("DISPLAY", x.name.toLatin1());
        Display* display = XOpenDisplay(x.name.toLatin1().constData());
        unsigned long step = 0;
        std::vector<double> bytes, frame;
        for (int i = 0; i < runs; ++i) {
            const Start s = one_start(display, step);
            bytes.push_back(s.first_bytes_ms);
            frame.push_back(s.first_frame_ms);
        }
        XCloseDisplay(display);
        const QString size = QString::fromLatin1(screen).section(QLatin1Char('x'), 0, 1);
        print_row(QStringLiteral("%1: press -> first bytes (%2 runs)").arg(size).arg(runs),
                  stats(bytes), "ms");
        print_row(QStringLiteral("%1: press -> first recorded frame (%2 runs)").arg(size).arg(runs),
                  stats(frame), "ms");
    }

    // The probe: the first call loads ALSA's library and reads its configuration.
    const QString where = qEnvironmentVariableIsSet("PULSE_SERVER")
                              ? QStringLiteral("sound server")
                              : QStringLiteral("no sound device");
    QElapsedTimer clock;
    clock.start();
    const std::optional<QString> first = korvel::probe_microphone();
    const double first_ms = double(clock.nsecsElapsed()) / 1e6;
    std::vector<double> later;
    for (int i = 0; i < probes; ++i) {
        clock.restart();
        korvel::probe_microphone();
        later.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    print_row(QStringLiteral("mic probe, %1, first call (%2)")
                  .arg(where, first ? QStringLiteral("unavailable") : QStringLiteral("usable")),
              {first_ms, first_ms, first_ms}, "ms");
    print_row(QStringLiteral("mic probe, %1, later calls (%2)").arg(where).arg(probes),
              stats(later), "ms");
    // The alternative it replaces: a short ffmpeg run on the same input.
    std::vector<double> ffmpeg_runs;
    for (int i = 0; i < 5; ++i) {
        clock.restart();
        QProcess ffmpeg;
        ffmpeg.start(korvel::get_ffmpeg(), {"-v", "quiet", "-f", "alsa", "-i", "default", "-t",
                                            "0.05", "-f", "null", "-"});
        ffmpeg.waitForFinished(30000);
        ffmpeg_runs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    print_row(QStringLiteral("same check by an ffmpeg run, %1 (5)").arg(where), stats(ffmpeg_runs),
              "ms");
    QDir(QString::fromUtf8(home)).removeRecursively();
    return 0;
}
