/*
 * Converts hotkey text to a modifier mask plus key and back, and keeps the registrations that a
 * platform's listener thread matches presses against. The first registration starts the platform's
 * watching, and removing the last one stops it. Two locks divide the work: _api_mutex is taken
 * first and spans _start and _stop, while _mutex covers the bindings and is not held across either
 * call.
 */
#include "tray/hotkey/hotkey_listener.h"

namespace korvel {

HotkeyCombination HotkeyCombination::parse(const std::string& text) {
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error("Unsupported hotkey \"" + text + "\": " + why);
    };
    HotkeyCombination combination;
    bool have_key = false;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type plus = text.find('+', start);
        std::string part =
            text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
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
        // Bits are or-ed in, so a repeated modifier such as "ctrl+control+space" counts once.
        if (part == "ctrl" || part == "control")
            combination.modifiers |= HOTKEY_CTRL;
        else if (part == "shift")
            combination.modifiers |= HOTKEY_SHIFT;
        else if (part == "alt" || part == "option")
            combination.modifiers |= HOTKEY_ALT;
        else if (part == "command" || part == "cmd" || part == "super" || part == "win")
            combination.modifiers |= HOTKEY_SUPER;
        else if (part == "space") {
            combination.key = HotkeyKey::SPACE;
            have_key = true;
        } else
            fail("unknown key \"" + part + "\"");
        if (plus == std::string::npos)
            break;
        // For "space+" this equals the text's length: find then gives npos, substr an empty part,
        // and the empty-part check rejects the text.
        start = plus + 1;
    }
    if (!have_key)
        fail("no key (only space is supported)");
    return combination;
}

std::string HotkeyCombination::text() const {
    std::string out;
    if (modifiers & HOTKEY_CTRL)
        out += "ctrl+";
    if (modifiers & HOTKEY_ALT)
        out += "alt+";
    if (modifiers & HOTKEY_SUPER)
        out += "command+";
    if (modifiers & HOTKEY_SHIFT)
        out += "shift+";
    switch (key) {
    case HotkeyKey::SPACE:
        out += "space";
        break;
    }
    return out;
}

// A throw from _start leaves _listening false and no binding stored, so a later call tries to
// start again.
int SystemHotkeyListener::register_hotkey(const HotkeyCombination& combination,
                                          std::function<void()> on_press) {
    std::lock_guard api(_api_mutex);
    if (!_listening) {
        _start();
        _listening = true;
    }
    std::lock_guard lock(_mutex);
    const int handle = ++_last_handle;
    _bindings.emplace(handle, Binding{combination, std::move(on_press)});
    return handle;
}

void SystemHotkeyListener::unregister_hotkey(int handle) {
    std::lock_guard api(_api_mutex);
    bool none_left = false;
    {
        // Taking the lock waits for a press being dispatched right now.
        std::lock_guard lock(_mutex);
        _bindings.erase(handle);
        // Decided under the lock but acted on after it: _stop ends a thread that may be waiting in
        // _dispatch for this same mutex.
        none_left = _bindings.empty();
    }
    if (none_left && _listening) {
        _listening = false;
        _stop();
    }
}

// Holds _mutex through the callbacks, which is what makes unregister_hotkey wait for them. The
// mutex is not recursive, so an on_press that registers or unregisters would block itself.
void SystemHotkeyListener::_dispatch(const HotkeyCombination& pressed) {
    std::lock_guard lock(_mutex);
    for (const auto& [handle, binding] : _bindings)
        if (binding.combination == pressed)
            binding.on_press();
}

// Clearing _listening makes a second call do nothing; the bindings stay in the map.
void SystemHotkeyListener::_shut_down() {
    std::lock_guard api(_api_mutex);
    if (_listening) {
        _listening = false;
        _stop();
    }
}

} // namespace korvel
