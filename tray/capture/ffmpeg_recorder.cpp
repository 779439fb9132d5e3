#include "tray/capture/ffmpeg_recorder.h"

#include "core/errors.h"
#include "tray/capture/ffmpeg_command.h"
#include "tray/log.h"
#include "tray/system/child_process.h"

#include <QDir>
#include <QFileInfo>

namespace korvel {

namespace {

// Enough of ffmpeg's error output to name a failing input; it names it in its first lines.
constexpr qsizetype MAX_FFMPEG_ERROR_BYTES = 64 * 1024;

// Non-blocking: lets the process object notice an exit that has already happened.
bool has_exited(QProcess& proc) {
    if (proc.state() != QProcess::NotRunning)
        proc.waitForFinished(0);
    return proc.state() == QProcess::NotRunning;
}

} // namespace

FfmpegRecorder::FfmpegRecorder(bool mic_enabled, CaptureEnvironment env, RecorderReports reports)
    : _mic_enabled(mic_enabled), _env(std::move(env)), _reports(std::move(reports)) {}

FfmpegRecorder::~FfmpegRecorder() {
    // Normally stopped already; never leave an ffmpeg behind.
    _stopping = true;
    if (_proc && !has_exited(*_proc)) {
        _proc->kill();
        _proc->waitForFinished(-1);
    }
}

void FfmpegRecorder::start(const QString& output_path) {
    _output_path = output_path;
    _program = get_ffmpeg(_env);
    bool with_audio = _mic_enabled;
    const OperatingSystem os = _env.system();
    if (os != OperatingSystem::MACOS && os != OperatingSystem::WINDOWS) {
        _area = _env.pointer_area();
        // A quick look before ffmpeg starts spares the restart below in the common cases.
        with_audio = with_audio && _mic_usable();
    }
    _launch(with_audio);
}

QStringList FfmpegRecorder::_input_flags(bool with_audio) const {
    return _area ? x11_input_flags(*_area, with_audio, _env.native_size())
                 : _build_input_flags(with_audio, _env);
}

void FfmpegRecorder::_launch(bool with_audio) {
    QStringList args{QStringLiteral("-y")};
    args << _input_flags(with_audio) << ffmpeg_output_flags(_output_path, _env.native_size());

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
bool FfmpegRecorder::_mic_usable() {
    const std::optional<QString> why = _env.microphone_problem();
    if (why)
        _warn_mic(*why);
    return !why;
}

void FfmpegRecorder::_warn_mic(const QString& reason) {
    report_mic_unavailable(_reports, reason);
}

QString FfmpegRecorder::_returncode() const {
    return ffmpeg_returncode(*_proc, _env.system());
}

// ffmpeg with sound ended before stop. When it never wrote the file and its errors name the
// audio input, the screen is recorded again without sound into the same file. A file with
// content is never overwritten: that is a recording that ended, not one that never began.
void FfmpegRecorder::_on_finished() {
    if (_stopping || !_with_audio || !_proc)
        return;
    if (QFileInfo(_output_path).size() > 0)
        return;
    _keep_error_output(*_proc);
    const std::optional<QString> audio = audio_failure_in(QString::fromLocal8Bit(_error_text));
    if (!audio)
        return; // something else failed; the stop reports the missing file
    const QString reason = *audio;
    qCInfo(lcCapture, "ffmpeg (PID %s) ended at once with code %s",
           qUtf8Printable(QString::number(_pid)), qUtf8Printable(_returncode()));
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
void FfmpegRecorder::_keep_error_output(QProcess& process) {
    const QByteArray bytes = process.readAllStandardError();
    if (_error_text.size() < MAX_FFMPEG_ERROR_BYTES)
        _error_text += bytes.left(MAX_FFMPEG_ERROR_BYTES - _error_text.size());
}

void FfmpegRecorder::stop() {
    _stopping = true;
    if (!_proc)
        return;

    const QString pid = QString::number(_pid);
    const bool exited = has_exited(*_proc);
    qCInfo(lcCapture, "Stopping ffmpeg (PID %s, poll=%s)...", qUtf8Printable(pid),
           exited ? qUtf8Printable(_returncode()) : "None");
    if (exited) {
        qCWarning(lcCapture, "ffmpeg already exited with code %s", qUtf8Printable(_returncode()));
        return;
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
        return;
    }
    _proc->closeWriteChannel();
    _proc->waitForFinished(STOP_TIMEOUT_MS);
    if (_proc->state() == QProcess::NotRunning) {
        qCInfo(lcCapture, "ffmpeg stopped cleanly (returncode=%s)", qUtf8Printable(_returncode()));
    } else {
        qCWarning(lcCapture, "ffmpeg didn't stop in 10s, killing");
        _proc->kill();
        _proc->waitForFinished(-1);
    }
}

bool FfmpegRecorder::is_recording() const {
    return _proc && !has_exited(*_proc);
}

std::optional<QRect> FfmpegRecorder::area() const {
    if (!_area)
        return std::nullopt;
    return _area->rect;
}

} // namespace korvel
