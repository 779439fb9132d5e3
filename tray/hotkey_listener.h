#pragma once

// The system-wide hotkey listener: observes the keyboard without taking keys away from the
// focused program and calls back on its own thread. No Qt here, so the per-platform adapters
// compile with any toolchain (the Windows one is checked with mingw-w64).

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvel {

class HotkeyListener {
public:
    virtual ~HotkeyListener() = default;
    // Registers a combination such as "ctrl+shift+space" or "command+shift+space"; on_press runs
    // on the listener's thread once per physical press (holding the keys down does not repeat
    // it). on_press must return quickly and must not call back into the listener. Throws
    // std::runtime_error with a clear text when the system refuses or the text is not a
    // combination this listener understands.
    virtual int register_hotkey(const std::string& combination, std::function<void()> on_press) = 0;
    // After this returns, the handle's on_press is not running and will not run again.
    virtual void unregister_hotkey(int handle) = 0;
};

// The listener for the system this program was built for.
std::unique_ptr<HotkeyListener> make_platform_hotkey_listener();

// Modifier bits of a combination. SUPER is Command on macOS and the Windows key elsewhere.
enum HotkeyModifier : unsigned {
    HOTKEY_CTRL = 1u << 0,
    HOTKEY_SHIFT = 1u << 1,
    HOTKEY_ALT = 1u << 2,
    HOTKEY_SUPER = 1u << 3,
};

// Parses "ctrl+shift+space" (case and blanks around the parts ignored) into its modifier bits.
// Space is the one key the program binds, so it must be the last part; anything else throws
// std::runtime_error naming the text.
inline unsigned parse_hotkey_combination(const std::string& combination) {
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error("Unsupported hotkey \"" + combination + "\": " + why);
    };
    unsigned modifiers = 0;
    bool have_key = false;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type plus = combination.find('+', start);
        std::string part =
            combination.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
        for (char& c : part)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (part.empty())
            fail("empty part");
        if (have_key)
            fail("the key must come last");
        if (part == "ctrl" || part == "control")
            modifiers |= HOTKEY_CTRL;
        else if (part == "shift")
            modifiers |= HOTKEY_SHIFT;
        else if (part == "alt" || part == "option")
            modifiers |= HOTKEY_ALT;
        else if (part == "command" || part == "cmd" || part == "super" || part == "win")
            modifiers |= HOTKEY_SUPER;
        else if (part == "space")
            have_key = true;
        else
            fail("unknown key \"" + part + "\"");
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    if (!have_key)
        fail("no key (only space is supported)");
    return modifiers;
}

} // namespace korvel
