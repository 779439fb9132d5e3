#pragma once

#include "tray/capture/capture_environment.h"
#include "tray/capture/recorder.h"

#include <QByteArray>
#include <QProcess>

#include <memory>

namespace korvel {

// How long `stop` waits for ffmpeg to finish the file after "q" before killing it.
inline constexpr int STOP_TIMEOUT_MS = 10000;

// An ffmpeg child process writing the recording (X11, macOS, Windows). On X11 it records the
// monitor under the pointer, and a microphone that cannot be opened costs only the sound: the
// probe before the start, or ffmpeg ending at once because of the audio input, leads to a
// recording of the screen alone into the same file.
class FfmpegRecorder final : public Recorder {
public:
    FfmpegRecorder(bool mic_enabled, CaptureEnvironment env, RecorderReports reports);
    ~FfmpegRecorder() override;
    FfmpegRecorder(const FfmpegRecorder&) = delete;
    FfmpegRecorder& operator=(const FfmpegRecorder&) = delete;

    void start(const QString& output_path) override;
    void stop() override;
    bool is_recording() const override;
    std::optional<QRect> area() const override;

private:
    QStringList _input_flags(bool with_audio) const;
    void _launch(bool with_audio);
    void _on_finished();
    void _keep_error_output(QProcess& process);
    bool _mic_usable();
    void _warn_mic(const QString& reason);
    QString _returncode() const;

    bool _mic_enabled;
    CaptureEnvironment _env;
    RecorderReports _reports;
    QString _output_path;
    std::unique_ptr<QProcess> _proc;
    qint64 _pid = 0; // kept for the log: the handle forgets it once ffmpeg has ended
    std::optional<ScreenArea> _area;
    QString _program;
    bool _with_audio = false; // the running ffmpeg records X11 sound and is watched
    bool _stopping = false;
    QByteArray _error_text; // the start of ffmpeg's error output, read when it ends early
};

} // namespace korvel
