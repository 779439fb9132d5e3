#pragma once

// The system-wide hotkey listener: observes the keyboard without taking keys away from the
// focused program and calls back on its own thread. No Qt here, so the per-platform adapters
// compile with any toolchain (the Windows one is checked with mingw-w64).

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tray {

class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    // Registers a combination such as "ctrl+shift+space" or "command+shift+space"; on_press runs
    // on the listener's thread once per physical press. Throws std::runtime_error with a clear
    // text when the system refuses.
    virtual int register_hotkey(const std::string& combination, std::function<void()> on_press) = 0;
    virtual void unregister_hotkey(int handle) = 0;
};

// The listener for the system this program was built for.
std::unique_ptr<HotkeyListener> make_platform_hotkey_listener();

} // namespace tray
