// What the X11 capture needs, absent on macOS: the capture there never asks for it.
#include "core/errors.h"
#include "tray/mic_probe.h"
#include "tray/screen_area.h"

namespace korvel {

ScreenArea pointer_screen_area() {
    throw Error(QStringLiteral("this build has no X11 screen capture"));
}

std::optional<QString> probe_microphone() {
    return std::nullopt;
}

} // namespace korvel
