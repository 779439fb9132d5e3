#pragma once

#include "tray/capture/capture_environment.h"
#include "tray/capture/capture_route.h"
#include "tray/capture/ffmpeg_command.h"
#include "tray/capture/recorder.h"

#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// The path of a new recording started at `stamp` in `dir`: the pattern's name, or with "_2",
// "_3"... before ".mp4" while that name is taken, so no recording is ever overwritten.
QString free_recording_path(const QString& dir, const QString& stamp);

// One recording, dalvo_<timestamp>.mp4 in RECORDINGS_DIR, made by the recorder of the route
// chosen at start: ffmpeg (X11, macOS, Windows) or the screencast portal with our encoder.
class ScreenCapture {
public:
    using MicWarning = std::function<void(const QString& text)>;

    explicit ScreenCapture(bool mic_enabled = false, CaptureRoute route = CaptureRoute::FFMPEG,
                           CaptureEnvironment env = {});
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Starts the recorder and returns the output path; throws korvel::Error (or another
    // std::exception) with a clear text when it cannot, leaving nothing running.
    QString start();
    // Ends the recording so the file is complete (ffmpeg: "q", up to 10 s, then a kill). Blocks.
    std::optional<QString> stop();
    bool is_recording() const;
    std::optional<QString> output_path() const;
    // The X11 area being recorded, in display pixels; nothing on other systems.
    std::optional<QRect> area() const;
    // Called once per recording, with "Microphone unavailable, recording without audio:
    // <reason>", when the recording goes on without sound. Set before start.
    void set_mic_warning(MicWarning warn) { _mic_warning = std::move(warn); }
    // Called once, from the event loop, when the recording ended by itself: the desktop closed
    // the screencast session or its stream failed. `stop` still finishes the file. Set before
    // start.
    void set_ended_callback(std::function<void()> ended) { _ended = std::move(ended); }

private:
    bool _mic_enabled;
    CaptureRoute _route;
    CaptureEnvironment _env;
    MicWarning _mic_warning;
    std::function<void()> _ended;
    std::optional<QString> _output_path;
    std::unique_ptr<Recorder> _recorder;
};

} // namespace korvel
