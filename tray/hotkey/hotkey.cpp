#include "tray/hotkey/hotkey.h"

#include "tray/log.h"

#include <QCoreApplication>

namespace korvel {

namespace {

// One press, posted from the listener's thread to the bridge.
class HotkeyEvent : public QEvent {
public:
    // Qt picks a free number in the user range, once, when the program loads.
    static inline const QEvent::Type TYPE = static_cast<QEvent::Type>(QEvent::registerEventType());
    HotkeyEvent() : QEvent(TYPE) {}
};

} // namespace

HotkeyBridge::HotkeyBridge(std::unique_ptr<HotkeyListener> listener, OperatingSystem os)
    : _listener(listener ? std::move(listener) : make_platform_hotkey_listener()), _os(os) {}

HotkeyBridge::~HotkeyBridge() {
    // The listener must not post to this object once it is gone.
    try {
        stop();
    } catch (const std::exception& e) {
        qCWarning(lcHotkey, "Could not unregister the hotkey: %s", e.what());
    }
}

void HotkeyBridge::set_callback(std::function<void()> callback) {
    _callback = std::move(callback);
}

HotkeyCombination HotkeyBridge::combination_for(OperatingSystem os) {
    return HotkeyCombination::parse(os == OperatingSystem::MACOS ? "command+shift+space"
                                                                 : "ctrl+shift+space");
}

void HotkeyBridge::start() {
    const HotkeyCombination combination = combination_for(_os);
    qCInfo(lcHotkey, "Registering global hotkey: %s", combination.text().c_str());
    _hotkey_id = _listener->register_hotkey(combination, [this] { _on_hotkey(); });
    qCInfo(lcHotkey, "Hotkey registered");
}

void HotkeyBridge::stop() {
    if (!_hotkey_id)
        return;
    const int id = *_hotkey_id;
    _hotkey_id.reset();
    _listener->unregister_hotkey(id);
}

bool HotkeyBridge::event(QEvent* e) {
    if (e->type() == HotkeyEvent::TYPE) {
        qCInfo(lcHotkey, ">>> Qt thread received hotkey event, calling callback <<<");
        if (_callback)
            _callback();
        return true;
    }
    return QObject::event(e);
}

void HotkeyBridge::post_press() {
    QCoreApplication::postEvent(this, new HotkeyEvent());
}

QEvent::Type HotkeyBridge::hotkey_event_type() {
    return HotkeyEvent::TYPE;
}

// Runs on the listener's thread: one log record and one posted event, nothing else.
void HotkeyBridge::_on_hotkey() {
    qCInfo(lcHotkey, ">>> HOTKEY PRESSED <<<");
    QCoreApplication::postEvent(this, new HotkeyEvent());
}

} // namespace korvel
