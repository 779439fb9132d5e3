#pragma once

#include "tray/config.h"
#include "tray/system/operating_system.h"

#include <functional>

namespace korvel {

// How the screen is recorded, decided once when the program starts.
enum class CaptureRoute {
    FFMPEG,            // an ffmpeg child process (X11, macOS, Windows)
    SCREENCAST_PORTAL, // a Wayland session: the desktop's screencast portal and our encoder
};

// A Wayland session on Linux or another Unix whose screencast portal answers records through
// the portal, even where XWayland offers a DISPLAY too (it would record the Wayland windows
// black). A Wayland session: WAYLAND_DISPLAY names a compositor socket that exists (an absolute
// path, or a name in XDG_RUNTIME_DIR); a variable left over from another session does not
// count. Everything else keeps ffmpeg. `portal_answers` is asked only for a Wayland session.
CaptureRoute choose_capture_route(OperatingSystem os, const EnvLookup& env,
                                  const std::function<bool(const QString& path)>& socket_exists,
                                  const std::function<bool()>& portal_answers);

// The route for this process, asked of the running system.
CaptureRoute detect_capture_route();

const char* capture_route_name(CaptureRoute route);

} // namespace korvel
