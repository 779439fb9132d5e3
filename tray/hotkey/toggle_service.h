#pragma once

// The recording toggle offered to other programs of the user's session: `dalvo --toggle`
// calls it, so a key bound in the desktop's own keyboard settings starts and stops recordings
// where the program cannot register a global hotkey itself (Wayland without a shortcuts
// portal). Offered on Linux only; elsewhere offering it throws and the command says so.

#include <functional>
#include <memory>

namespace korvel {

// Where the toggle lives on the session bus.
inline constexpr const char* TOGGLE_SERVICE = "org.korvel.Dalvo";
inline constexpr const char* TOGGLE_PATH = "/";
inline constexpr const char* TOGGLE_INTERFACE = "org.korvel.Dalvo";
inline constexpr const char* TOGGLE_METHOD = "Toggle";
// How long `dalvo --toggle` waits for the tray's answer. The tray answers at once and does
// the work afterwards, so only a hung tray takes this long.
inline constexpr int TOGGLE_CALL_TIMEOUT_MS = 5000;

class ToggleService {
public:
    virtual ~ToggleService() = default;
};

// Offers the toggle until the result is destroyed. on_toggle runs on the calling (main)
// thread, once per call, before the caller gets its answer: it must only post work. Throws
// korvel::Error naming why when the toggle cannot be offered (no session bus, another tray
// owns the name, not on Linux).
std::unique_ptr<ToggleService> offer_toggle_service(std::function<void()> on_toggle);

// `dalvo --toggle`: asks the running tray to toggle, without any window. 0 when it did;
// otherwise one line on standard error and 1.
int run_toggle_command(int& argc, char** argv);

} // namespace korvel
