#pragma once

#include "tray/hotkey_listener.h"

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
    // The listener defaults to the platform's; tests may hand in another. An empty os_name
    // means the running system's name, read when start() chooses the combination.
    explicit HotkeyBridge(std::unique_ptr<HotkeyListener> listener = nullptr,
                          QString os_name = QString());
    ~HotkeyBridge() override;

    void set_callback(std::function<void()> callback);
    void start(); // throws std::runtime_error when the combination cannot be registered
    void stop();
    bool event(QEvent* e) override;

    // The custom event type of a press, registered once per process.
    static QEvent::Type hotkey_event_type();

private:
    void _on_hotkey(); // listener's thread

    std::unique_ptr<HotkeyListener> _listener;
    QString _os;
    std::optional<int> _hotkey_id;
    std::function<void()> _callback;
};

} // namespace korvel
