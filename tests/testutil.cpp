/*
 * Gives the tests a throwaway home folder, file access and wrappers around command-line tools that
 * run as child processes. The wrappers block the caller and turn a failed run into a plain value
 * such as an empty object, -1 or false, so the calling test decides what it means. The home path
 * is shared state: isolate_home() sets it, and home() returns an empty string before that.
 */
#include "testutil.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>

namespace testutil {

UrlReceiver::UrlReceiver(const QString& scheme) : _scheme(scheme) {
    // Qt calls the slot by this name, so renaming open() would break delivery without a compile
    // error.
    QDesktopServices::setUrlHandler(_scheme, this, "open");
}

UrlReceiver::~UrlReceiver() {
    QDesktopServices::unsetUrlHandler(_scheme);
}

namespace {
QString g_home;
}

QString isolate_home() {
    // mkdtemp overwrites the six X's in place, so the template needs a writable buffer, and the
    // returned pointer is valid only while that buffer lives.
    QByteArray tmpl = QDir::tempPath().toUtf8() + "/korvel-test-XXXXXX";
    const char* dir = mkdtemp(tmpl.data());
    if (!dir)
        qFatal("cannot create a temporary home");
    g_home = QString::fromUtf8(dir);
    // Processes started from here on inherit these variables too.
    qputenv("HOME", dir);
    qputenv("XDG_CONFIG_HOME", (g_home + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (g_home + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (g_home + "/.cache").toUtf8());
    return g_home;
}

QString home() {
    return g_home;
}

QString fixture(const QString& name) {
    // QStringLiteral needs KORVEL_FIXTURES to be defined as a quoted string.
    return QStringLiteral(KORVEL_FIXTURES) + QLatin1Char('/') + name;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed check returns from this function only; the caller runs on unless it looks at the
    // test's state.
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QVERIFY(f.write(bytes) == bytes.size());
}

QStringList recordings(const QString& home) {
    return QDir(home + QStringLiteral("/.korvel/recordings"))
        .entryList({QStringLiteral("*.mp4")}, QDir::Files, QDir::Name);
}

bool recording_has_begun(const QString& home, int timeout_ms) {
    return QTest::qWaitFor(
        [&] {
            // The folder is listed again on each poll, so a file created during the wait is found.
            for (const QString& name : recordings(home))
                if (QFileInfo(home + QStringLiteral("/.korvel/recordings/") + name).size() > 0)
                    return true;
            return false;
        },
        timeout_ms);
}

QJsonObject ffprobe(const QString& path, const QStringList& what) {
    QProcess ffprobe;
    ffprobe.start(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                  QStringList{QStringLiteral("-v"), QStringLiteral("error")}
                      << what << QStringLiteral("-of") << QStringLiteral("json") << path);
    // waitForFinished is also false when the program could not start.
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitStatus() != QProcess::NormalExit ||
        ffprobe.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

double mp4_duration(const QString& path) {
    const QJsonObject info =
        ffprobe(path, {QStringLiteral("-show_entries"), QStringLiteral("format=duration")});
    if (info.isEmpty())
        return -1;
    // ffprobe writes the number as a JSON string: "3.500000" becomes 3.5, and a missing duration
    // becomes -1.
    return info["format"].toObject()["duration"].toString(QStringLiteral("-1")).toDouble();
}

bool press_hotkey() {
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("key"), QStringLiteral("ctrl+shift+space")}) == 0;
}

QString read_clipboard() {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // The program under test serves the paste from its own event loop; ours only waits.
    if (!xclip.waitForFinished(10000))
        return QStringLiteral("<xclip timed out>");
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

void end_process(QProcess& process, int grace_ms) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Blocks for up to grace_ms, plus 5 s after a kill.
    if (!process.waitForFinished(grace_ms)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace testutil
