#pragma once

// The system-wide hotkey listener: observes the keyboard without taking keys away from the
// focused program and calls back on its own thread. No Qt here, so the per-platform adapters
// compile with any toolchain (the Windows one is built with mingw-w64 and run under Wine).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvel {

// Modifier bits of a combination. SUPER is Command on macOS and the Windows key elsewhere.
enum HotkeyModifier : unsigned {
    HOTKEY_CTRL = 1u << 0,
    HOTKEY_SHIFT = 1u << 1,
    HOTKEY_ALT = 1u << 2,
    HOTKEY_SUPER = 1u << 3,
};

// The keys a combination can end in. Space is the one the program binds.
enum class HotkeyKey { SPACE };

// A combination as the listeners compare it: the modifier bits that must be held, exactly,
// and the key that is pressed.
struct HotkeyCombination {
    unsigned modifiers = 0;
    HotkeyKey key = HotkeyKey::SPACE;

    // Parses "ctrl+shift+space" (case and blanks around the parts ignored). The key must be
    // the last part; anything else throws std::runtime_error naming the text.
    static HotkeyCombination parse(const std::string& text);
    // The combination written out, modifiers first ("ctrl+shift+space").
    std::string text() const;

    friend bool operator==(const HotkeyCombination&, const HotkeyCombination&) = default;
};

class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    // on_press runs on the listener's thread once per physical press (holding the keys down
    // does not repeat it). on_press must return quickly and must not call back into the
    // listener. Throws std::runtime_error with a clear text when the system refuses.
    virtual int register_hotkey(const HotkeyCombination& combination,
                                std::function<void()> on_press) = 0;
    // After this returns, the handle's on_press is not running and will not run again.
    virtual void unregister_hotkey(int handle) = 0;
};

// What every platform's listener shares: the registrations, their handles and the dispatch of
// a press to the registrations it matches. A platform supplies its thread, its key mapping
// and _start/_stop: listening starts with the first registration and stops after the last.
class SystemHotkeyListener : public HotkeyListener {
public:
    int register_hotkey(const HotkeyCombination& combination, std::function<void()> on_press) final;
    void unregister_hotkey(int handle) final;

protected:
    SystemHotkeyListener() = default;
    SystemHotkeyListener(const SystemHotkeyListener&) = delete;
    SystemHotkeyListener& operator=(const SystemHotkeyListener&) = delete;

    // Starts watching the keyboard; a press right after it returns is seen. Throws
    // std::runtime_error with a clear text when the system refuses.
    virtual void _start() = 0;
    // Stops watching and ends the thread; no _dispatch runs after it returns.
    virtual void _stop() = 0;
    // Called on the listener's thread for each physical press of a key with the modifiers
    // held at that moment: runs every registration that matches exactly.
    void _dispatch(const HotkeyCombination& pressed);
    // For the platform's destructor, while its members still exist.
    void _shut_down();

private:
    struct Binding {
        HotkeyCombination combination;
        std::function<void()> on_press;
    };

    std::mutex _api_mutex; // register and unregister, one at a time; guards _listening
    std::mutex _mutex;     // _bindings, also held while a press is dispatched
    std::map<int, Binding> _bindings;
    int _last_handle = 0;
    bool _listening = false;
};

// The listener for the system this program was built for.
std::unique_ptr<HotkeyListener> make_platform_hotkey_listener();

// Linux under Wayland, where the compositor owns the keyboard: binds the combination through
// the desktop's GlobalShortcuts portal and reports each use of it as a press. Registering
// throws when the desktop offers no such portal or refuses. Null on other systems.
std::unique_ptr<HotkeyListener> make_portal_hotkey_listener(const HotkeyCombination& combination);

} // namespace korvel
