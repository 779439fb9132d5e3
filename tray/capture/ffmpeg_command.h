#pragma once

#include "tray/capture/capture_environment.h"
#include "tray/capture/screen_area.h"
#include "tray/system/operating_system.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// The path of the ffmpeg executable: the one shipped with the program, else "ffmpeg" on the
// search path. Throws korvel::Error("ffmpeg not found — please reinstall Korvel").
QString get_ffmpeg(const CaptureEnvironment& env = {});

// The avfoundation index of the screen device ("1" when none is listed). Throws when ffmpeg
// cannot be found or started, or when the listing hangs past MACOS_LISTING_TIMEOUT_MS.
QString _detect_macos_screen_index(const CaptureEnvironment& env = {});
// The first DirectShow audio device, or nothing; never throws (failures are logged).
std::optional<QString> _detect_windows_mic(const CaptureEnvironment& env = {});
// The input half of the ffmpeg command line for the system.
QStringList _build_input_flags(bool mic_enabled, const CaptureEnvironment& env = {});

// The X11 input for one area: x11grab at the area's size and offset, then ALSA's default
// input when mic_enabled.
QStringList x11_input_flags(const ScreenArea& area, bool mic_enabled, bool native_size);
// The rest of the command line after the inputs: the picture (960 px wide at 30 fps, or the
// monitor's own size at 10 fps), H.264 in MP4 with its index first, into `output_path`.
QStringList ffmpeg_output_flags(const QString& output_path, bool native_size);

// A hung device listing must not freeze the tray: the Windows one is killed after 5 s, the
// macOS one (which normally takes well under a second) after 10 s.
inline constexpr int WINDOWS_LISTING_TIMEOUT_MS = 5000;
inline constexpr int MACOS_LISTING_TIMEOUT_MS = 10000;

// Where a packaged ffmpeg may lie, relative to the folder of the running executable, in the
// order they are tried: beside it, and in the private folder of an installed layout
// (<prefix>/bin/dalvo with <prefix>/lib/korvel/ffmpeg).
QStringList shipped_ffmpeg_candidates(const QString& app_dir, OperatingSystem os);
// The first candidate that is an executable file, or nothing.
std::optional<QString> locate_shipped_ffmpeg(const QString& app_dir, OperatingSystem os);

// Runs one short ffmpeg device listing (no shell) and returns its standard error, decoded in
// the system's encoding. Throws korvel::Error when ffmpeg cannot be started or does not end
// within timeout_ms (it is killed then). The exit status is not looked at.
QString run_listing(const QString& program, const QStringList& args, int timeout_ms);

// The reason in ffmpeg's error output when it ended because the audio input could not be
// opened, e.g. "cannot open audio device default (Device or resource busy)"; nothing else.
std::optional<QString> audio_failure_in(const QString& ffmpeg_errors);

// ffmpeg's exit status as a return code: the exit code, or minus the signal that ended it.
QString ffmpeg_returncode(const QProcess& proc, OperatingSystem os);

} // namespace korvel
