#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tray {

// The path of the ffmpeg executable: the one shipped with the program, else "ffmpeg" on the
// search path. Throws tray::Error("ffmpeg not found — please reinstall Korvel").
QString get_ffmpeg();

QString _detect_macos_screen_index();
std::optional<QString> _detect_windows_mic();
// The input half of the ffmpeg command line for the running system.
QStringList _build_input_flags(bool mic_enabled);

// One recording: an ffmpeg child process writing dalvo_<timestamp>.mp4 into RECORDINGS_DIR.
class ScreenCapture {
public:
    explicit ScreenCapture(bool mic_enabled = false);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Launches ffmpeg and returns the output path; throws tray::Error (or another
    // std::exception) with a clear text when it cannot, leaving nothing running.
    QString start();
    // Ends ffmpeg so the file is complete ("q", up to 10 s, then a kill). Blocks.
    std::optional<QString> stop();
    bool is_recording() const;
    std::optional<QString> output_path() const;

private:
    bool _mic_enabled;
    std::unique_ptr<QProcess> _proc;
    std::optional<QString> _output_path;
};

} // namespace tray
