#pragma once

#include "tray/capture_route.h"
#include "tray/operating_system.h"
#include "tray/screen_area.h"
#include "tray/screencast.h"

#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// The path of the ffmpeg executable: the one shipped with the program, else "ffmpeg" on the
// search path. Throws korvel::Error("ffmpeg not found — please reinstall Korvel").
QString get_ffmpeg();

// The avfoundation index of the screen device ("1" when none is listed). Throws when ffmpeg
// cannot be found or started, or when the listing hangs past MACOS_LISTING_TIMEOUT_MS.
QString _detect_macos_screen_index();
// The first DirectShow audio device, or nothing; never throws (failures are logged).
std::optional<QString> _detect_windows_mic();
// The input half of the ffmpeg command line for the running system.
QStringList _build_input_flags(bool mic_enabled);

// A hung device listing must not freeze the tray: the Windows one is killed after 5 s, the
// macOS one (which normally takes well under a second) after 10 s.
inline constexpr int WINDOWS_LISTING_TIMEOUT_MS = 5000;
inline constexpr int MACOS_LISTING_TIMEOUT_MS = 10000;
// How long `stop` waits for ffmpeg to finish the file after "q" before killing it.
inline constexpr int STOP_TIMEOUT_MS = 10000;

// Where a packaged ffmpeg may lie, relative to the folder of the running executable, in the
// order they are tried: beside it, and in the private folder of an installed layout
// (<prefix>/bin/dalvo with <prefix>/lib/korvel/ffmpeg).
QStringList shipped_ffmpeg_candidates(const QString& app_dir);
// The first candidate that is an executable file, or nothing.
std::optional<QString> locate_shipped_ffmpeg(const QString& app_dir);

// Runs one short ffmpeg device listing (no shell) and returns its standard error, decoded in
// the system's encoding. Throws korvel::Error when ffmpeg cannot be started or does not end
// within timeout_ms (it is killed then). The exit status is not looked at.
QString run_listing(const QString& program, const QStringList& args, int timeout_ms);

// Test seams. The product never sets them: the system's name is read once at load time, the
// locator looks beside the executable and the listings run through run_listing. Tests point
// them at stand-ins so the macOS and Windows branches run on any system.
namespace capture_testing {
using Locator = std::function<std::optional<QString>()>;
using ListingRunner =
    std::function<QString(const QString& program, const QStringList& args, int timeout_ms)>;

struct Seams {
    std::optional<OperatingSystem> os;       // replaces running_os()
    Locator locator;                         // replaces locate_shipped_ffmpeg(applicationDirPath())
    ListingRunner run_listing;               // replaces run_listing
    std::function<ScreenArea()> screen_area; // replaces pointer_screen_area
    std::function<std::optional<QString>()> mic_probe; // replaces probe_microphone
    std::optional<bool> native;                        // replaces NATIVE_CAPTURE()
};

Seams& seams();
void reset();
// The system the module works with (the seam's, else the running one).
OperatingSystem os();
// Whether recordings keep the monitor's own size (the seam's, else the configuration's).
bool native();
} // namespace capture_testing

// The X11 input for one area: x11grab at the area's size and offset, then ALSA's default
// input when mic_enabled.
QStringList x11_input_flags(const ScreenArea& area, bool mic_enabled);

// The reason in ffmpeg's error output when it ended because the audio input could not be
// opened, e.g. "cannot open audio device default (Device or resource busy)"; nothing else.
std::optional<QString> audio_failure_in(const QString& ffmpeg_errors);

// The path of a new recording started at `stamp` in `dir`: the pattern's name, or with "_2",
// "_3"... before ".mp4" while that name is taken, so no recording is ever overwritten.
QString free_recording_path(const QString& dir, const QString& stamp);

// One recording: an ffmpeg child process writing dalvo_<timestamp>.mp4 into RECORDINGS_DIR.
// On X11 it records the monitor under the pointer, and a microphone that cannot be opened
// costs only the sound: the probe before the start, or ffmpeg ending at once because of the
// audio input, leads to a recording of the screen alone into the same file.
//
// On the SCREENCAST_PORTAL route the desktop's screencast portal hands over the screen and an
// encoder in this process writes the same file, with the same sound input as on X11 and the
// same rule: a microphone that cannot be opened, or fails during the recording, costs only the
// sound.
class ScreenCapture {
public:
    using MicWarning = std::function<void(const QString& text)>;

    explicit ScreenCapture(bool mic_enabled = false, CaptureRoute route = CaptureRoute::FFMPEG);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Launches ffmpeg and returns the output path; throws korvel::Error (or another
    // std::exception) with a clear text when it cannot, leaving nothing running.
    QString start();
    // Ends ffmpeg so the file is complete ("q", up to 10 s, then a kill). Blocks.
    std::optional<QString> stop();
    bool is_recording() const;
    std::optional<QString> output_path() const;
    // The X11 area being recorded, in display pixels; nothing on other systems.
    std::optional<QRect> area() const;
    // Called once per recording, with "Microphone unavailable, recording without audio:
    // <reason>", when the recording goes on without sound. Set before start.
    void set_mic_warning(MicWarning warn) { _mic_warning = std::move(warn); }
    // Called once, from the event loop, when the recording ended by itself: the desktop closed
    // the screencast session or its stream failed. `stop` still finishes the file.
    void set_ended_callback(std::function<void()> ended) { _ended = std::move(ended); }

private:
    QStringList _input_flags(bool with_audio);
    void _launch(bool with_audio);
    void _on_finished();
    void _keep_error_output(QProcess& process);
    bool _mic_usable();
    void _warn_mic(const QString& reason);
    void _start_portal();
    void _portal_ended(const QString& why);

    bool _mic_enabled;
    std::unique_ptr<QProcess> _proc;
    std::optional<QString> _output_path;
    qint64 _pid = 0; // kept for the log: the handle forgets it once ffmpeg has ended
    std::optional<ScreenArea> _area;
    QString _program;
    bool _with_audio = false; // the running ffmpeg records X11 sound and is watched
    bool _stopping = false;
    MicWarning _mic_warning;
    QByteArray _error_text; // the start of ffmpeg's error output, read when it ends early
    CaptureRoute _route;
    std::unique_ptr<ScreencastSession> _portal; // outlives the encoder reading its stream
    std::unique_ptr<ScreenEncoder> _encoder;
    std::function<void()> _ended;
    bool _ended_reported = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true); // for queued reports
};

} // namespace korvel
