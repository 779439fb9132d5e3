/*
 * Chooses between the screencast portal and ffmpeg for capturing the screen.
 * choose_capture_route() decides purely from its arguments; detect_capture_route() hands it the
 * running system, the real environment and the live portal check, then logs the result.
 */
#include "tray/capture_route.h"

#include "tray/log.h"
#include "tray/screencast.h"

#include <cstdlib>

namespace korvel {

CaptureRoute choose_capture_route(OperatingSystem os, const EnvLookup& env,
                                  const std::function<bool()>& portal_answers) {
    if (os == OperatingSystem::MACOS || os == OperatingSystem::WINDOWS)
        return CaptureRoute::FFMPEG;
    const std::optional<QString> wayland = env("WAYLAND_DISPLAY");
    if (!wayland || wayland->isEmpty())
        return CaptureRoute::FFMPEG;
    // The portal is asked last, because the check is a blocking bus call that is pointless without
    // a Wayland display.
    return portal_answers() ? CaptureRoute::SCREENCAST_PORTAL : CaptureRoute::FFMPEG;
}

CaptureRoute detect_capture_route() {
    const CaptureRoute route = choose_capture_route(
        running_os(),
        [](const char* name) {
            const char* value = std::getenv(name);
            // Keeps an unset variable apart from an empty one; constructing a QString from null
            // would blur them.
            return value ? std::optional<QString>(QString::fromLocal8Bit(value)) : std::nullopt;
        },
        screencast_portal_answers);
    qCInfo(lcCapture, "Capture route: %s", capture_route_name(route));
    return route;
}

const char* capture_route_name(CaptureRoute route) {
    return route == CaptureRoute::SCREENCAST_PORTAL ? "screencast portal" : "ffmpeg";
}

} // namespace korvel
