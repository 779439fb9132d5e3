#pragma once

#include "tray/capture/capture_environment.h"
#include "tray/capture/recorder.h"
#include "tray/capture/screencast.h"

#include <memory>

namespace korvel {

// A Wayland session: the desktop's screencast portal hands over the screen and an encoder in
// this process writes the file, with the same sound input as on X11 and the same rule: a
// microphone that cannot be opened, or fails during the recording, costs only the sound.
class PortalRecorder final : public Recorder {
public:
    PortalRecorder(bool mic_enabled, CaptureEnvironment env, RecorderReports reports);
    ~PortalRecorder() override;
    PortalRecorder(const PortalRecorder&) = delete;
    PortalRecorder& operator=(const PortalRecorder&) = delete;

    void start(const QString& output_path) override;
    void stop() override;
    bool is_recording() const override;

private:
    void _ended(const QString& why);
    void _warn_mic(const QString& reason);

    bool _mic_enabled;
    CaptureEnvironment _env;
    RecorderReports _reports;
    QString _output_path;
    std::unique_ptr<ScreencastSession> _portal; // outlives the encoder reading its stream
    std::unique_ptr<ScreenEncoder> _encoder;
    bool _stopping = false;
    bool _ended_reported = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true); // for queued reports
};

} // namespace korvel
