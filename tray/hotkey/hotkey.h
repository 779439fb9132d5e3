#pragma once

#include "tray/hotkey/hotkey_listener.h"
#include "tray/system/operating_system.h"

#include <QEvent>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// Carries each press from the listener's thread to the Qt main thread. Create it on the main
// thread without a parent, so the events it posts to itself are handled there.
class HotkeyBridge : public QObject {
    Q_OBJECT
public:
    // The listener defaults to the platform's and the system to the running one; tests may
    // hand in others.
    explicit HotkeyBridge(std::unique_ptr<HotkeyListener> listener = nullptr,
                          OperatingSystem os = running_os());
    ~HotkeyBridge() override;

    void set_callback(std::function<void()> callback);
    void start(); // throws std::runtime_error when the combination cannot be registered
    void stop();
    bool event(QEvent* e) override;
    // A press that comes from elsewhere than the listener (`dalvo --toggle`): posted like a
    // listener's press, so it takes the same road. Any thread.
    void post_press();

    // The combination the program binds on a system.
    static HotkeyCombination combination_for(OperatingSystem os);

    // The custom event type of a press, registered once per process.
    static QEvent::Type hotkey_event_type();

private:
    void _on_hotkey(); // listener's thread

    std::unique_ptr<HotkeyListener> _listener;
    OperatingSystem _os;
    std::optional<int> _hotkey_id;
    std::function<void()> _callback;
};

} // namespace korvel
