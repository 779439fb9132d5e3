/*
 * Keeps the listener, system name and callback it is given, and passes events on to QObject's own
 * handling; the bridge owns the listener, which is destroyed with it.
 */
#include "tray/hotkey.h"

namespace tray {
HotkeyBridge::HotkeyBridge(std::unique_ptr<HotkeyListener> listener, QString os_name)
    : _listener(std::move(listener)), _os(os_name) {}
HotkeyBridge::~HotkeyBridge() = default;
void HotkeyBridge::set_callback(std::function<void()> callback) {
    _callback = std::move(callback);
}
void HotkeyBridge::start() {}
void HotkeyBridge::stop() {}
bool HotkeyBridge::event(QEvent* e) {
    return QObject::event(e);
}
QEvent::Type HotkeyBridge::hotkey_event_type() {
    return QEvent::User;
}
void HotkeyBridge::_on_hotkey() {}
} // namespace tray
