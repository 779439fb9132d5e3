// Measures the recording process against the X display :0 (1920x1080): the time from
// `start` to a running ffmpeg and to its first bytes in the file, the time from "q" to a
// complete file after 10-s and 60-s recordings, and the CPU that ffmpeg uses meanwhile.
// Run it through bench/capture/run.sh.
#include "tray/capture/capture.h"
#include "tray/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>

namespace {

// Records the screen repeatedly through ScreenCapture and prints the median, minimum and maximum
// of its timings as a table. One-second recordings supply the start times; longer ones supply stop
// time, CPU use, length and file layout. For each recording, record() starts the capture, waits
// for the file to grow, repaints the root window while ffmpeg works, then stops it, checks the
// file and deletes it. ffmpeg's process id arrives through g_pid, set by the message handler from
// a log line, so main installs the handler before the first recording.
qint64 g_pid = 0;

// Keeps the capture log quiet and notes ffmpeg's process id from it.
void quiet_handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
    // Has to match the capture log's wording, with the number as the last thing in the message.
    // While g_pid is 0 there is no such /proc entry, and the CPU figure comes out as 0.
    static const QString started = QStringLiteral("ffmpeg started: PID ");
    if (msg.startsWith(started))
        g_pid = msg.mid(started.size()).toLongLong();
}

// ffmpeg's user and system CPU time so far, in seconds (from /proc/<pid>/stat).
double cpu_seconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The command name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last ')'. The first field is then the process state, which puts utime at
    // index 11 and stime at 12.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / ticks;
}

// True when the file's top-level boxes end exactly at its end and moov precedes mdat.
bool complete_with_index_in_front(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = f.size();
    qint64 pos = 0, moov = -1, mdat = -1;
    while (pos + 8 <= size) {
        f.seek(pos);
        // Sixteen bytes cover the 32-bit length, the type and the 64-bit length that follows when
        // the first is 1. A small box at the end of the file may yield fewer, hence the size check
        // below.
        const QByteArray head = f.read(16);
        quint64 length = qFromBigEndian<quint32>(head.constData());
        if (length == 1 && head.size() == 16)
            length = qFromBigEndian<quint64>(head.constData() + 8);
        else if (length == 0)
            length = quint64(size - pos);
        // A box cannot be shorter than its own 8-byte header. Stopping here also keeps the walk
        // from standing still on a bad length.
        if (length < 8)
            return false;
        if (head.mid(4, 4) == "moov")
            moov = pos;
        if (head.mid(4, 4) == "mdat")
            mdat = pos;
        pos += qint64(length);
    }
    // With ftyp at 0 (32 bytes), moov at 32 (1000 bytes) and mdat from 1032 to the end, this is
    // true. A cut-off last box carries pos past size and fails the first test.
    return pos == size && moov >= 0 && mdat > moov;
}

// ffprobe's JSON gives the duration as a string, so it is read as text and then converted. Missing
// output or a missing field ends as 0.
double duration_of(const QString& path) {
    QProcess probe;
    probe.start(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                {"-v", "error", "-show_entries", "format=duration", "-of", "json", path});
    probe.waitForFinished(30000);
    return QJsonDocument::fromJson(probe.readAllStandardOutput())
        .object()["format"]
        .toObject()["duration"]
        .toString()
        .toDouble();
}

// Repaints the root window in a new colour, so that ffmpeg has changing pictures to encode.
class RootPainter {
public:
    RootPainter() : _display(XOpenDisplay(":0")) {}
    ~RootPainter() {
        if (_display)
            XCloseDisplay(_display);
    }
    bool ok() const { return _display != nullptr; }
    void paint() {
        ++_step;
        // Step 1 gives red 40, green 90 and blue 150, or 0x285A96. The factors differ so that the
        // three channels change at different rates.
        const unsigned long pixel =
            ((_step * 40) % 256) << 16 | ((_step * 90) % 256) << 8 | ((_step * 150) % 256);
        // Setting the background changes nothing on screen until the window is cleared, and the
        // flush sends both requests at once instead of leaving them in Xlib's buffer.
        XSetWindowBackground(_display, DefaultRootWindow(_display), pixel);
        XClearWindow(_display, DefaultRootWindow(_display));
        XFlush(_display);
    }

private:
    Display* _display;
    unsigned long _step = 0;
};

struct Run {
    double launch_ms = 0;  // start() returned: ffmpeg is running
    double writing_ms = 0; // the file has its first bytes: ffmpeg is recording
    double stop_ms = 0;    // "q" until stop() returned: ffmpeg has exited, the file is done
    double cpu_percent = 0;
    double recorded_s = 0;
    double file_s = 0;
    bool complete = false;
};

Run record(RootPainter& painter, int record_ms) {
    Run run;
    korvel::ScreenCapture capture(false);
    QElapsedTimer since_start;
    since_start.start();
    const QString path = capture.start();
    run.launch_ms = double(since_start.nsecsElapsed()) / 1e6;
    // A new QFileInfo on each pass, because one object caches the size it first read. The 1 ms
    // sleep sets how finely writing_ms is measured.
    while (QFileInfo(path).size() == 0) {
        if (since_start.elapsed() > 30000 || !capture.is_recording()) {
            std::fprintf(stderr, "ffmpeg did not start recording\n");
            std::exit(1);
        }
        QThread::usleep(1000);
    }
    run.writing_ms = double(since_start.nsecsElapsed()) / 1e6;

    // Read after the first bytes, so ffmpeg's start-up work stays out of the percentage.
    const double cpu_before = cpu_seconds(g_pid);
    QElapsedTimer recording;
    recording.start();
    while (recording.elapsed() < record_ms) {
        painter.paint(); // ten new colours a second
        QThread::msleep(100);
    }
    // Must come before stop(): once ffmpeg has exited its /proc entry is gone and cpu_seconds
    // would return 0.
    const double cpu_used = cpu_seconds(g_pid) - cpu_before;
    run.recorded_s = double(recording.elapsed()) / 1000.0;
    // Divides by the measured time, since the loop can overrun record_ms by about one sleep. 2.4 s
    // of CPU in 10 s is 24; two busy cores would be 200.
    run.cpu_percent = 100.0 * cpu_used / run.recorded_s;

    QElapsedTimer stopping;
    stopping.start();
    capture.stop();
    run.stop_ms = double(stopping.nsecsElapsed()) / 1e6;
    run.complete = complete_with_index_in_front(path);
    run.file_s = duration_of(path);
    QFile::remove(path);
    return run;
}

struct Stats {
    double median, min, max;
};
// Sorts its own copy. v must not be empty, which callers check first. For an even count the median
// is the upper of the middle two: 3 for 1, 2, 3, 4.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

QByteArray loadavg() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

void print_row(const char* what, const Stats& s, const char* unit) {
    std::printf("| %-44s | %8.1f | %8.1f | %8.1f | %s |\n", what, s.median, s.min, s.max, unit);
}

} // namespace

int main(int argc, char** argv) {
    // Recordings go to a throw-away home, never the user's own.
    QByteArray home = QDir::tempPath().toUtf8() + "/korvel-bench-XXXXXX";
    // mkdtemp overwrites the X's in place, so home holds the real path from here on.
    if (!mkdtemp(home.data()))
        return 1;
    qputenv("HOME", home);
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet_handler);

    const int start_runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const int ten_runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int sixty_runs = argc > 3 ? std::atoi(argv[3]) : 1;

    RootPainter painter;
    if (!painter.ok()) {
        std::fprintf(stderr, "no X server on :0\n");
        return 1;
    }
    std::printf("ffmpeg: %s\nload average before: %s\n\n", qPrintable(korvel::get_ffmpeg()),
                loadavg().constData());

    std::vector<double> launch, writing;
    std::vector<Run> runs;
    for (int i = 0; i < start_runs; ++i) {
        // Only the start times of these short recordings are kept.
        const Run r = record(painter, 1000);
        launch.push_back(r.launch_ms);
        writing.push_back(r.writing_ms);
    }
    for (int i = 0; i < ten_runs; ++i)
        runs.push_back(record(painter, 10000));
    // Splits runs by length: with the default counts, indexes 0 to 2 are 10-second recordings and
    // index 3 is the 60-second one.
    const size_t first_sixty = runs.size();
    for (int i = 0; i < sixty_runs; ++i)
        runs.push_back(record(painter, 60000));

    std::printf("| %-44s | %8s | %8s | %8s | unit |\n", "measure", "median", "min", "max");
    std::printf("|%s|----------|----------|----------|------|\n", std::string(46, '-').c_str());
    if (!launch.empty()) {
        print_row(qPrintable(QStringLiteral("start -> ffmpeg running (%1 runs)").arg(start_runs)),
                  stats(launch), "ms");
        print_row(
            qPrintable(QStringLiteral("start -> first bytes written (%1 runs)").arg(start_runs)),
            stats(writing), "ms");
    }
    // Reports the half-open range from..to; an empty one prints nothing, which keeps stats() from
    // getting an empty vector.
    auto report = [&](size_t from, size_t to, int seconds) {
        if (from == to)
            return;
        std::vector<double> stop, cpu, gap;
        bool complete = true;
        for (size_t i = from; i < to; ++i) {
            stop.push_back(runs[i].stop_ms);
            cpu.push_back(runs[i].cpu_percent);
            // Positive when the file is longer than the measured time: 10.3 s in the file against
            // 10.1 s gives 0.2.
            gap.push_back(runs[i].file_s - runs[i].recorded_s);
            // One incomplete file turns the whole series to "NO".
            complete = complete && runs[i].complete;
        }
        const int n = int(to - from);
        print_row(
            qPrintable(
                QStringLiteral("%1-s recording: \"q\" -> complete file (%2)").arg(seconds).arg(n)),
            stats(stop), "ms");
        print_row(qPrintable(QStringLiteral("%1-s recording: ffmpeg CPU, 1 core = 100 (%2)")
                                 .arg(seconds)
                                 .arg(n)),
                  stats(cpu), "%");
        print_row(qPrintable(QStringLiteral("%1-s recording: file minus recorded time (%2)")
                                 .arg(seconds)
                                 .arg(n)),
                  stats(gap), "s");
        std::printf(
            "| %-44s | %8s | %8s | %8s |      |\n",
            qPrintable(QStringLiteral("%1-s files complete, moov before mdat").arg(seconds)),
            complete ? "yes" : "NO", "", "");
    };
    report(0, first_sixty, 10);
    report(first_sixty, runs.size(), 60);
    std::printf("\nload average after: %s\n", loadavg().constData());
    QDir(QString::fromUtf8(home)).removeRecursively();
    return 0;
}
