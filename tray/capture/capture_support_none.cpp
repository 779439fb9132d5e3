// What the X11 and Wayland capture need, absent on Windows and macOS: the capture there never
// asks for it.
#include "core/errors.h"
#include "tray/capture/mic_probe.h"
#include "tray/capture/screen_area.h"
#include "tray/capture/screencast.h"

namespace korvel {

ScreenArea pointer_screen_area() {
    throw Error(QStringLiteral("this build has no X11 screen capture"));
}

std::optional<QString> probe_microphone() {
    return std::nullopt;
}

} // namespace korvel

// No Wayland here: the capture route never leads to the portal on this system.
namespace korvel {

bool screencast_portal_answers() {
    return false;
}

std::unique_ptr<ScreencastSession> open_screencast_session(const QString&, std::function<void()>) {
    throw Error(QStringLiteral("this build has no screencast portal"));
}

std::unique_ptr<ScreenEncoder> start_screen_encoder(const ScreencastStream&, const QString&, bool,
                                                    bool, EncoderReports) {
    throw Error(QStringLiteral("this build has no screen encoder"));
}

void warm_up_screen_encoder(bool) {}

} // namespace korvel
