// Windows and macOS: the system's own hotkey listener always works there, so no toggle is
// offered to other programs.
#include "tray/hotkey/toggle_service.h"

#include "core/errors.h"

#include <cstdio>

namespace korvel {

std::unique_ptr<ToggleService> offer_toggle_service(std::function<void()>) {
    throw Error(std::string("not offered on this system"));
}

int run_toggle_command(int&, char**) {
    std::fprintf(stderr, "dalvo --toggle: only available on Linux; use the hotkey\n");
    return 1;
}

} // namespace korvel
