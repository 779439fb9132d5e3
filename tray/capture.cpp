#include "tray/capture.h"

#include "core/errors.h"
#include "core/file.h"
#include "tray/child_process.h"
#include "tray/config.h"
#include "tray/log.h"
#include "tray/mic_probe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace korvel {

namespace {

// Enough of ffmpeg's error output to name a failing input; it names it in its first lines.
constexpr qsizetype MAX_FFMPEG_ERROR_BYTES = 64 * 1024;

QString fps_text() {
    return QString::number(capture_testing::native() ? NATIVE_RECORDING_FPS : RECORDING_FPS);
}

// The picture ffmpeg encodes. At the monitor's own size, a row or column is cropped off an odd
// size (H.264 in 4:2:0 needs even ones); cropping leaves the text's pixels as they are.
QString video_filter() {
    if (capture_testing::native())
        return QStringLiteral("crop=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p");
    return QStringLiteral("scale=%1:-2,format=yuv420p").arg(RECORDING_WIDTH);
}

QStringList lines_of(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

// The index between the second "[" and the next "]" of a "Capture screen" line, e.g.
// "[AVFoundation indev @ 0x7f] [2] Capture screen 0" gives "2". A line that does not have
// that shape, or an empty index, gives the default "1": a malformed index would only make
// the recording fail.
QString screen_index_of(const QString& line) {
    const qsizetype first = line.indexOf(QLatin1Char('['));
    const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char('['), first + 1);
    const qsizetype close = second < 0 ? -1 : line.indexOf(QLatin1Char(']'), second + 1);
    if (close < 0)
        return QStringLiteral("1");
    const QString index = line.mid(second + 1, close - second - 1).trimmed();
    return index.isEmpty() ? QStringLiteral("1") : index;
}

QString listing(const QStringList& args, int timeout_ms) {
    const QString program = get_ffmpeg();
    const auto& runner = capture_testing::seams().run_listing;
    return runner ? runner(program, args, timeout_ms) : run_listing(program, args, timeout_ms);
}

// ffmpeg's exit status as a return code: the exit code, or minus the signal that ended it.
QString returncode(const QProcess& proc) {
    if (running_os() != OperatingSystem::WINDOWS && proc.exitStatus() == QProcess::CrashExit)
        return QString::number(-proc.exitCode());
    return QString::number(proc.exitCode());
}

// Non-blocking: lets the process object notice an exit that has already happened.
bool has_exited(QProcess& proc) {
    if (proc.state() != QProcess::NotRunning)
        proc.waitForFinished(0);
    return proc.state() == QProcess::NotRunning;
}

std::filesystem::path fs_path(const QString& path) {
    return QFileInfo(path).filesystemFilePath();
}

void make_recordings_dir(const QString& dir) {
    std::error_code ec;
    std::filesystem::create_directories(fs_path(dir), ec);
    if (!ec && QFileInfo(dir).isDir()) {
        // Recordings show the user's screen: the folder is theirs alone, as the data folder is.
        try {
            make_private_folder(fs_path(dir));
        } catch (const FileError& e) {
            qCWarning(lcCapture, "%s", e.what());
        }
        return;
    }
    // Name the file that stands in the way when there is one: that is what the user can fix.
    QString reason = ec ? QString::fromLocal8Bit(ec.message()) : QStringLiteral("not a folder");
    for (QString p = QDir::cleanPath(dir); !p.isEmpty(); p = QFileInfo(p).path()) {
        const QFileInfo info(p);
        if (info.exists() && !info.isDir()) {
            reason = QStringLiteral("%1 is a file, not a folder").arg(QDir::toNativeSeparators(p));
            break;
        }
        if (info.exists() || info.isRoot() || info.path() == p)
            break;
    }
    throw Error(QStringLiteral("Cannot create the recordings folder %1: %2")
                    .arg(QDir::toNativeSeparators(dir), reason));
}

} // namespace

namespace capture_testing {

Seams& seams() {
    static Seams s;
    return s;
}

void reset() {
    seams() = Seams{};
}

OperatingSystem os() {
    const auto& os = seams().os;
    return os ? *os : running_os();
}

bool native() {
    const auto& n = seams().native;
    return n ? *n : NATIVE_CAPTURE();
}

} // namespace capture_testing

QStringList shipped_ffmpeg_candidates(const QString& app_dir) {
    const QString exe = running_os() == OperatingSystem::WINDOWS ? QStringLiteral("ffmpeg.exe")
                                                                 : QStringLiteral("ffmpeg");
    const QDir dir(app_dir);
    return {dir.absoluteFilePath(exe),
            QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("../lib/korvel/") + exe))};
}

std::optional<QString> locate_shipped_ffmpeg(const QString& app_dir) {
    if (app_dir.isEmpty())
        return std::nullopt;
    for (const QString& candidate : shipped_ffmpeg_candidates(app_dir)) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return std::nullopt;
}

QString get_ffmpeg() {
    const auto& locator = capture_testing::seams().locator;
    const std::optional<QString> shipped =
        locator ? locator() : locate_shipped_ffmpeg(QCoreApplication::applicationDirPath());
    if (shipped)
        return *shipped;
    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (!on_path.isEmpty())
        return on_path;
    throw Error(QString::fromUtf8("ffmpeg not found — please reinstall Korvel"));
}

QString run_listing(const QString& program, const QStringList& args, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    QProcess proc;
    // A listing has nothing to read; a closed input keeps ffmpeg from waiting on one.
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.start(program, args);
    if (!proc.waitForStarted(static_cast<int>(deadline.remainingTime())) &&
        proc.state() == QProcess::NotRunning)
        throw Error(QStringLiteral("Cannot start %1: %2").arg(program, proc.errorString()));
    proc.waitForFinished(static_cast<int>(deadline.remainingTime()));
    if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        proc.waitForFinished(-1);
        throw Error(QStringLiteral("ffmpeg did not finish the device listing within %1 s")
                        .arg(timeout_ms / 1000.0));
    }
    return QString::fromLocal8Bit(proc.readAllStandardError());
}

QString _detect_macos_screen_index() {
    // Failures (no ffmpeg, no start, a hung listing) go to the caller; the exit status does
    // not matter because a listing always "fails" for want of an input.
    const QString err = listing({QStringLiteral("-f"), QStringLiteral("avfoundation"),
                                 QStringLiteral("-list_devices"), QStringLiteral("true"),
                                 QStringLiteral("-i"), QString()},
                                MACOS_LISTING_TIMEOUT_MS);
    for (const QString& line : lines_of(err)) {
        if (line.contains(QLatin1String("Capture screen")))
            return screen_index_of(line);
    }
    return QStringLiteral("1");
}

std::optional<QString> _detect_windows_mic() {
    try {
        const QString err =
            listing({QStringLiteral("-list_devices"), QStringLiteral("true"), QStringLiteral("-f"),
                     QStringLiteral("dshow"), QStringLiteral("-i"), QStringLiteral("dummy")},
                    WINDOWS_LISTING_TIMEOUT_MS);
        for (const QString& line : lines_of(err)) {
            if (!line.contains(QLatin1String("(audio)")))
                continue;
            const qsizetype open = line.indexOf(QLatin1Char('"'));
            const qsizetype close = open < 0 ? -1 : line.indexOf(QLatin1Char('"'), open + 1);
            if (close < 0)
                continue;
            const QString name = line.mid(open + 1, close - open - 1);
            qCInfo(lcCapture, "Detected Windows mic: %s", qUtf8Printable(name));
            return name;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        // Sound is optional: the recording goes ahead without it.
        qCWarning(lcCapture, "Failed to detect Windows mic: %s", e.what());
        return std::nullopt;
    }
}

QStringList _build_input_flags(bool mic_enabled) {
    const OperatingSystem os = capture_testing::os();
    if (os == OperatingSystem::MACOS) {
        const QString index = _detect_macos_screen_index();
        return {QStringLiteral("-f"),
                QStringLiteral("avfoundation"),
                QStringLiteral("-capture_screen_cursor"),
                QStringLiteral("1"),
                QStringLiteral("-i"),
                index + (mic_enabled ? QStringLiteral(":default") : QStringLiteral(":none"))};
    }
    if (os == OperatingSystem::WINDOWS) {
        QStringList flags{QStringLiteral("-f"),         QStringLiteral("gdigrab"),
                          QStringLiteral("-framerate"), fps_text(),
                          QStringLiteral("-i"),         QStringLiteral("desktop")};
        if (mic_enabled) {
            const std::optional<QString> mic = _detect_windows_mic();
            if (mic && !mic->isEmpty()) {
                flags << QStringLiteral("-f") << QStringLiteral("dshow")
                      << QStringLiteral("-audio_buffer_size") << QStringLiteral("50")
                      << QStringLiteral("-i") << QStringLiteral("audio=") + *mic;
            } else {
                qCWarning(lcCapture, "No microphone found, recording without audio");
            }
        }
        return flags;
    }
    const auto& area = capture_testing::seams().screen_area;
    return x11_input_flags(area ? area() : pointer_screen_area(), mic_enabled);
}

QStringList x11_input_flags(const ScreenArea& area, bool mic_enabled) {
    QStringList flags{QStringLiteral("-f"),
                      QStringLiteral("x11grab"),
                      QStringLiteral("-r"),
                      fps_text(),
                      QStringLiteral("-video_size"),
                      QStringLiteral("%1x%2").arg(area.rect.width()).arg(area.rect.height()),
                      QStringLiteral("-i"),
                      x11grab_input(area)};
    if (mic_enabled)
        flags << QStringLiteral("-f") << QStringLiteral("alsa") << QStringLiteral("-i")
              << QStringLiteral("default");
    return flags;
}

std::optional<QString> audio_failure_in(const QString& ffmpeg_errors) {
    static const QLatin1String kAlsa("[alsa @ ");
    for (const QString& line : lines_of(ffmpeg_errors)) {
        if (!line.startsWith(kAlsa))
            continue;
        const qsizetype close = line.indexOf(QLatin1String("] "));
        const QString reason = close < 0 ? QString() : line.mid(close + 2).trimmed();
        if (!reason.isEmpty())
            return reason;
    }
    return std::nullopt;
}

QString free_recording_path(const QString& dir, const QString& stamp) {
    const QString name =
        QString::fromUtf8(RECORDING_PATTERN).replace(QStringLiteral("{timestamp}"), stamp);
    const QDir folder(dir);
    QString path = folder.absoluteFilePath(name);
    // Two recordings in one second would share the name, and ffmpeg's -y would overwrite the
    // first while it may still be uploading or kept for a retry.
    const QString base = name.chopped(4); // ".mp4"
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder.absoluteFilePath(QStringLiteral("%1_%2.mp4").arg(base).arg(n));
    return path;
}

ScreenCapture::ScreenCapture(bool mic_enabled, CaptureRoute route)
    : _mic_enabled(mic_enabled), _route(route) {}

ScreenCapture::~ScreenCapture() {
    *_alive = false;
    // Normally stopped already; never leave an ffmpeg or an encoder behind.
    _stopping = true;
    if (_encoder)
        _encoder->stop();
    _encoder.reset();
    _portal.reset();
    if (_proc && !has_exited(*_proc)) {
        _proc->kill();
        _proc->waitForFinished(-1);
    }
}

QString ScreenCapture::start() {
    make_recordings_dir(RECORDINGS_DIR());

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    _output_path = free_recording_path(RECORDINGS_DIR(), stamp);

    if (_route == CaptureRoute::SCREENCAST_PORTAL) {
        _start_portal();
        return *_output_path;
    }
    _program = get_ffmpeg();
    bool with_audio = _mic_enabled;
    const OperatingSystem os = capture_testing::os();
    const bool x11 = os != OperatingSystem::MACOS && os != OperatingSystem::WINDOWS;
    if (x11) {
        const auto& area = capture_testing::seams().screen_area;
        _area = area ? area() : pointer_screen_area();
        // A quick look before ffmpeg starts spares the restart below in the common cases.
        with_audio = with_audio && _mic_usable();
    }
    _launch(with_audio);
    return *_output_path;
}

QStringList ScreenCapture::_input_flags(bool with_audio) {
    return _area ? x11_input_flags(*_area, with_audio) : _build_input_flags(with_audio);
}

void ScreenCapture::_launch(bool with_audio) {
    QStringList args{QStringLiteral("-y")};
    args << _input_flags(with_audio);
    args << QStringLiteral("-r") << fps_text() << QStringLiteral("-vf") << video_filter()
         << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-crf")
         << QString::number(RECORDING_CRF) << QStringLiteral("-preset")
         << QStringLiteral("ultrafast") << QStringLiteral("-movflags")
         << QStringLiteral("+faststart") << QDir::toNativeSeparators(*_output_path);

    // Input stays a pipe for the "q" that ends the recording. On X11 with sound the error
    // output is a pipe too, drained into memory as it comes (the event loop runs throughout a
    // recording, and a stop's wait reads it as well): it tells why an ffmpeg with sound ended
    // at once, and leaves nothing on disk. Otherwise it is discarded.
    const bool watch_audio = with_audio && _area.has_value();
    auto proc = std::make_unique<QProcess>();
    proc->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    _error_text.clear();
    if (watch_audio) {
        QProcess* raw = proc.get();
        QObject::connect(raw, &QProcess::readyReadStandardError, raw,
                         [this, raw] { _keep_error_output(*raw); });
    } else {
        proc->setStandardErrorFile(QProcess::nullDevice());
    }
    // Its own process group: Ctrl+C in the terminal reaches the program, which stops ffmpeg
    // with "q" like Quit does, instead of ffmpeg ending on its own meanwhile. Files it creates
    // are its owner's alone.
    start_as_private_child(*proc);
    proc->start(_program, args);
    if (!proc->waitForStarted(-1))
        throw Error(QStringLiteral("Cannot start ffmpeg (%1): %2")
                        .arg(QDir::toNativeSeparators(_program), proc->errorString()));
    _with_audio = watch_audio;
    _pid = proc->processId();
    if (watch_audio)
        QObject::connect(proc.get(), &QProcess::finished, proc.get(), [this] { _on_finished(); });
    _proc = std::move(proc);
    qCInfo(lcCapture, "ffmpeg started: PID %s", qUtf8Printable(QString::number(_pid)));
}

// ALSA's default input opened and closed before a start; when it cannot be, the user is told
// once and the recording goes without sound.
bool ScreenCapture::_mic_usable() {
    const auto& probe = capture_testing::seams().mic_probe;
    const std::optional<QString> why = probe ? probe() : probe_microphone();
    if (why)
        _warn_mic(*why);
    return !why;
}

void ScreenCapture::_warn_mic(const QString& reason) {
    const QString text =
        QStringLiteral("Microphone unavailable, recording without audio: ") + reason;
    qCWarning(lcCapture, "%s", qUtf8Printable(text));
    if (_mic_warning)
        _mic_warning(text);
}

// ffmpeg with sound ended before stop. When it never wrote the file and its errors name the
// audio input, the screen is recorded again without sound into the same file. A file with
// content is never overwritten: that is a recording that ended, not one that never began.
void ScreenCapture::_on_finished() {
    if (_stopping || !_with_audio || !_proc)
        return;
    if (QFileInfo(*_output_path).size() > 0)
        return;
    _keep_error_output(*_proc);
    const std::optional<QString> audio = audio_failure_in(QString::fromLocal8Bit(_error_text));
    if (!audio)
        return; // something else failed; the stop reports the missing file
    const QString reason = *audio;
    qCInfo(lcCapture, "ffmpeg (PID %s) ended at once with code %s",
           qUtf8Printable(QString::number(_pid)), qUtf8Printable(returncode(*_proc)));
    _warn_mic(reason);
    // This runs inside the old process's own signal: it is deleted later, not here.
    QProcess* old = _proc.release();
    old->disconnect();
    old->deleteLater();
    try {
        _launch(false);
    } catch (const std::exception& e) {
        qCWarning(lcCapture, "Cannot record without audio either: %s", e.what());
    }
}

// The start of ffmpeg's error output, where an input that cannot be opened is named; the
// rest (progress lines for a whole recording) is read and dropped.
void ScreenCapture::_keep_error_output(QProcess& process) {
    const QByteArray bytes = process.readAllStandardError();
    if (_error_text.size() < MAX_FFMPEG_ERROR_BYTES)
        _error_text += bytes.left(MAX_FFMPEG_ERROR_BYTES - _error_text.size());
}

void ScreenCapture::_start_portal() {
    DalvoSettings settings;
    auto alive = _alive;
    QElapsedTimer asked;
    asked.start();
    _portal = open_screencast_session(settings.screencast_restore_token(), [this, alive] {
        if (*alive)
            _portal_ended(QStringLiteral("the desktop closed the screencast session"));
    });
    qCInfo(lcCapture, "Screencast portal answered in %lld ms",
           static_cast<long long>(asked.elapsed()));
    // The next start offers it, so the desktop need not ask again.
    const QString token = _portal->restore_token();
    if (!token.isEmpty())
        settings.set_screencast_restore_token(token);
    // The same input as on X11, looked at the same way before the start; a failure later, at
    // the start or during the recording, costs only the sound too.
    const bool with_sound = _mic_enabled && _mic_usable();
    EncoderReports reports;
    reports.failed = [this, alive](const QString& why) {
        if (*alive)
            _portal_ended(why);
    };
    reports.sound_lost = [this, alive](const QString& why) {
        if (*alive)
            _warn_mic(why);
    };
    try {
        _encoder = start_screen_encoder(_portal->stream(), *_output_path, with_sound,
                                        capture_testing::native(), std::move(reports));
    } catch (...) {
        _portal.reset();
        throw;
    }
}

// The recording ended by itself. The controller is told from a fresh turn of the event loop:
// its stop tears down the session whose signal may be running this.
void ScreenCapture::_portal_ended(const QString& why) {
    // Before the encoder runs, a closed session makes the start itself fail.
    if (_stopping || _ended_reported || !_encoder)
        return;
    _ended_reported = true;
    qCWarning(lcCapture, "The recording ended: %s", qUtf8Printable(why));
    auto alive = _alive;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
            if (*alive && !_stopping && _ended)
                _ended();
        },
        Qt::QueuedConnection);
}

std::optional<QString> ScreenCapture::stop() {
    _stopping = true;
    if (_encoder) {
        _encoder->stop();
        const bool pictures = _encoder->had_pictures();
        _encoder.reset();
        _portal.reset();
        if (!pictures) {
            // Only the container's header: nothing to analyse, and not a kept recording.
            qCWarning(lcCapture, "The screen stream sent no picture; no recording was made");
            QFile::remove(*_output_path);
        }
        return _output_path;
    }
    if (!_proc)
        return _output_path;

    const QString pid = QString::number(_pid);
    const bool exited = has_exited(*_proc);
    qCInfo(lcCapture, "Stopping ffmpeg (PID %s, poll=%s)...", qUtf8Printable(pid),
           exited ? qUtf8Printable(returncode(*_proc)) : "None");
    if (exited) {
        qCWarning(lcCapture, "ffmpeg already exited with code %s",
                  qUtf8Printable(returncode(*_proc)));
        return _output_path;
    }

    // "q" is ffmpeg's own quit command: it ends the recording and writes the MP4 index.
    const bool sent = _proc->write("q", 1) == 1 && _proc->waitForBytesWritten(STOP_TIMEOUT_MS);
    if (!sent) {
        // The pipe broke, typically because ffmpeg ended between the poll and the write.
        const QString why = _proc->error() == QProcess::WriteError
                                ? _proc->errorString()
                                : QStringLiteral("ffmpeg did not take the quit command");
        qCWarning(lcCapture, "Error stopping ffmpeg: %s", qUtf8Printable(why));
        _proc->kill();
        _proc->waitForFinished(5000);
        return _output_path;
    }
    _proc->closeWriteChannel();
    _proc->waitForFinished(STOP_TIMEOUT_MS);
    if (_proc->state() == QProcess::NotRunning) {
        qCInfo(lcCapture, "ffmpeg stopped cleanly (returncode=%s)",
               qUtf8Printable(returncode(*_proc)));
    } else {
        qCWarning(lcCapture, "ffmpeg didn't stop in 10s, killing");
        _proc->kill();
        _proc->waitForFinished(-1);
    }
    return _output_path;
}

bool ScreenCapture::is_recording() const {
    // An encoder whose stream ended still needs its stop to finish the file.
    if (_encoder)
        return true;
    return _proc && !has_exited(*_proc);
}

std::optional<QString> ScreenCapture::output_path() const {
    return _output_path;
}

std::optional<QRect> ScreenCapture::area() const {
    if (!_area)
        return std::nullopt;
    return _area->rect;
}

} // namespace korvel
