// Uploads one file with UploadWorker to KORVEL_API_URL and prints, as one JSON line, the
// resident memory before the upload, the peak during it and the upload's wall time.
#include "tray/service/device_id.h"
#include "tray/service/http.h"
#include "tray/service/uploader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {
// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: upload_bench FILE (service at KORVEL_API_URL)\n");
        return 2;
    }
    korvel::http_global_init();
    korvel::UploadWorker warm(QStringLiteral("/nonexistent")); // loads what a run loads
    warm.start();
    warm.wait();
    QCoreApplication::processEvents();

    const long idle_kb = status_kb("VmRSS:");
    QFile clear(QStringLiteral("/proc/self/clear_refs")); // restart the peak from here
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();

    korvel::UploadWorker worker(QString::fromLocal8Bit(argv[1]));
    QString failure;
    bool done = false;
    QObject::connect(&worker, &korvel::UploadWorker::upload_failed, &app,
                     [&](const QString& e) { failure = e, done = true; });
    QObject::connect(&worker, &korvel::UploadWorker::diagnosis_ready, &app,
                     [&](const korvel::DiagnosisResponse&) { done = true; });
    QElapsedTimer clock;
    clock.start();
    worker.start();
    worker.wait();
    const double seconds = clock.nsecsElapsed() / 1e9;
    QCoreApplication::processEvents();
    const long peak_kb = status_kb("VmHWM:");
    if (!done || !failure.isEmpty()) {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("{\"idle_kb\": %ld, \"peak_kb\": %ld, \"seconds\": %.3f}\n", idle_kb, peak_kb,
                seconds);
    return 0;
}
