// One recording made as the tray makes it: a korvel::ScreenCapture (the tray's own ffmpeg
// command line for X11, with the microphone when asked), started at once and stopped when a
// line arrives on standard input, as the second press stops it.
//   quality_record OUT.mp4 [mic]
// Prints "recording" once the file has its first bytes, so the caller puts the scene on screen
// only then. The recording lands in the tray's folder under HOME and is moved to OUT.
#include "tray/capture/capture.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <exception>

#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quality_record OUT.mp4 [mic]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const bool mic = argc > 2 && QByteArray(argv[2]) == "mic";
    korvel::ScreenCapture capture(mic);
    capture.set_mic_warning([](const QString& text) {
        std::fprintf(stderr, "quality_record: %s\n", qPrintable(text));
    });
    QString path;
    try {
        path = capture.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quality_record: %s\n", e.what());
        return 1;
    }

    // ffmpeg buffers its output: the first bytes mean the recorder runs and the frames flow.
    QTimer started;
    QObject::connect(&started, &QTimer::timeout, [&] {
        if (QFileInfo(path).size() > 0) {
            started.stop();
            std::printf("recording\n");
            std::fflush(stdout);
        } else if (!capture.is_recording()) {
            std::fprintf(stderr, "quality_record: ffmpeg ended before recording\n");
            app.exit(1);
        }
    });
    started.start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        input.setEnabled(false);
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        capture.stop();
        QFile::remove(out);
        if (!QFile::rename(path, out)) {
            std::fprintf(stderr, "quality_record: cannot move %s to %s\n", qPrintable(path),
                         qPrintable(out));
            app.exit(1);
            return;
        }
        app.exit(0);
    });
    return app.exec();
}
