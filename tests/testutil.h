#pragma once

#include <QApplication>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QUrl>
#include <QtTest>

namespace testutil {

// Receives what the desktop's URL opener is asked to open for `scheme`, while it lives.
class UrlReceiver : public QObject {
    Q_OBJECT
public:
    explicit UrlReceiver(const QString& scheme);
    ~UrlReceiver() override;
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }

private:
    QString _scheme;
};

// Points HOME, XDG_CONFIG_HOME and friends at a fresh folder for this test process, so
// ~/.korvel and the settings store never touch the real user's. Call before anything reads
// the configuration (KORVEL_TEST_MAIN does).
QString isolate_home();
QString home();

// Absolute path of a file under tests/fixtures.
QString fixture(const QString& name);

// A file's bytes; empty when it cannot be read.
QByteArray read_file(const QString& path);
// Replaces a file's bytes, creating its folder first; a failure fails the running test.
void write_file(const QString& path, const QByteArray& bytes);

// Ends a helper process: asks it to terminate, kills it after `grace_ms` if it is still there.
void end_process(QProcess& process, int grace_ms = 5000);

// The MP4 files in ~/.korvel/recordings under `home`, by name.
QStringList recordings(const QString& home);
// ffprobe's JSON view of a file, asked with `what` (e.g. {"-show_entries", "format=duration"});
// an empty object when ffprobe fails or takes over 30 s.
QJsonObject ffprobe(const QString& path, const QStringList& what);
// ffprobe's view of a file: the duration, or a negative value when it is not a finished MP4.
double mp4_duration(const QString& path);
// Waits until ffmpeg has written the head of a recording under `home`, which it does once its
// first picture is in: a stop from then on leaves a recording with a picture, not one that is
// removed as too short. False when none began within the time.
bool recording_has_begun(const QString& home, int timeout_ms = 60000);

// Presses Ctrl+Shift+Space on the process's DISPLAY (xdotool); false when xdotool failed.
bool press_hotkey();
// The X11 clipboard's text as another program reads it (xclip), or "<xclip timed out>".
QString read_clipboard();

} // namespace testutil

// QTEST_MAIN with an isolated home folder.
#define KORVEL_TEST_MAIN(TestClass)                                                                \
    int main(int argc, char** argv) {                                                              \
        testutil::isolate_home();                                                                  \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestClass tc;                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
