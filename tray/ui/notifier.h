#pragma once

// How the tray's notifications reach the screen, chosen once: the desktop's notification
// service over the session bus where one runs (Linux), otherwise Qt's own balloon beside the
// tray icon. Qt draws that balloon itself when the tray host is not a StatusNotifier host
// (an XEmbed tray), even where a notification service runs; such balloons cover other windows.

#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace korvel {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows one notification. `on_click`, when given, runs on the main thread if the user
    // clicks it, where the desktop reports clicks. `on_gone` runs once when it has left the
    // screen (closed, or its time is up), at the latest `ms` after the call.
    virtual void show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                      int ms, std::function<void()> on_click, std::function<void()> on_gone) = 0;
    // For the log: "desktop notification service" or "tray balloon".
    virtual QString kind() const = 0;
};

// Qt's balloon of `icon` (which must outlive the result).
std::unique_ptr<Notifier> make_balloon_notifier(QSystemTrayIcon* icon);
// The desktop's service when org.freedesktop.Notifications has an owner on the session bus,
// else the balloon of `icon`.
std::unique_ptr<Notifier> make_notifier(QSystemTrayIcon* icon);

} // namespace korvel
