/*
 * Picks the recording route by a chain of tests that settles on ffmpeg at the first one that
 * fails, so the portal is asked last. The choice takes its facts through function parameters, and
 * the detecting function supplies the real system's.
 */
#include "tray/capture/capture_route.h"

#include "tray/capture/screencast.h"
#include "tray/config.h"
#include "tray/log.h"

#include <QFileInfo>

namespace korvel {

CaptureRoute choose_capture_route(OperatingSystem os, const EnvLookup& env,
                                  const std::function<bool(const QString& path)>& socket_exists,
                                  const std::function<bool()>& portal_answers) {
    if (os == OperatingSystem::MACOS || os == OperatingSystem::WINDOWS)
        return CaptureRoute::FFMPEG;
    const QString wayland = env("WAYLAND_DISPLAY").value_or(QString());
    if (wayland.isEmpty())
        return CaptureRoute::FFMPEG;
    QString socket = wayland;
    // A bare name is resolved against the runtime folder: "wayland-0" with "/run/user/1000" gives
    // "/run/user/1000/wayland-0". Without that folder the name leads to no socket, so the session
    // does not count as Wayland.
    if (!wayland.startsWith(QLatin1Char('/'))) {
        const QString runtime = env("XDG_RUNTIME_DIR").value_or(QString());
        if (runtime.isEmpty())
            return CaptureRoute::FFMPEG;
        socket = runtime + QLatin1Char('/') + wayland;
    }
    if (!socket_exists(socket))
        return CaptureRoute::FFMPEG;
    return portal_answers() ? CaptureRoute::SCREENCAST_PORTAL : CaptureRoute::FFMPEG;
}

CaptureRoute detect_capture_route() {
    const CaptureRoute route = choose_capture_route(
        running_os(), process_env, [](const QString& path) { return QFileInfo::exists(path); },
        screencast_portal_answers);
    qCInfo(lcCapture, "Capture route: %s", capture_route_name(route));
    return route;
}

const char* capture_route_name(CaptureRoute route) {
    return route == CaptureRoute::SCREENCAST_PORTAL ? "screencast portal" : "ffmpeg";
}

} // namespace korvel
