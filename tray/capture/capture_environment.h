#pragma once

#include "tray/capture/screen_area.h"
#include "tray/system/operating_system.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace korvel {

// What the capture asks of the world around it: which system this is, where ffmpeg lies, the
// device listings, the monitor under the pointer, the microphone, the recording size. The
// program passes an empty one, so every question goes to the running system; tests set the
// members they need, so every system's branch runs anywhere.
struct CaptureEnvironment {
    using Locator = std::function<std::optional<QString>()>;
    using ListingRunner =
        std::function<QString(const QString& program, const QStringList& args, int timeout_ms)>;

    std::optional<OperatingSystem> os;                 // else running_os()
    Locator locator;                                   // else the ffmpeg shipped beside dalvo
    ListingRunner run_listing;                         // else run_listing
    std::function<ScreenArea()> screen_area;           // else pointer_screen_area
    std::function<std::optional<QString>()> mic_probe; // else probe_microphone
    std::optional<bool> native;                        // else NATIVE_CAPTURE()

    OperatingSystem system() const;
    bool native_size() const;
    std::optional<QString> shipped_ffmpeg() const;
    QString list(const QString& program, const QStringList& args, int timeout_ms) const;
    ScreenArea pointer_area() const;
    // Why the microphone cannot be used, or nothing when it can.
    std::optional<QString> microphone_problem() const;
};

} // namespace korvel
