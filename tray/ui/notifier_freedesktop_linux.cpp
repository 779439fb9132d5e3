// The desktop's notification service (org.freedesktop.Notifications) on the session bus.
#include "tray/ui/notifier.h"

#include "tray/log.h"
#include "tray/system/session_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include <exception>
#include <map>

namespace korvel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kConnection = QStringLiteral("korvel-notifications");
// A service that does not answer must not leave the notification unshown for long.
constexpr int CALL_TIMEOUT_MS = 5000;
constexpr std::size_t MAX_KEPT = 16;

class Signals : public QObject {
    Q_OBJECT
public:
    std::function<void(uint, const QString&)> action;
    std::function<void(uint)> closed;
public slots:
    void action_invoked(uint id, const QString& key) { action(id, key); }
    void notification_closed(uint id, uint) { closed(id); }
};

class FreedesktopNotifier : public Notifier {
public:
    FreedesktopNotifier(QDBusConnection bus, std::unique_ptr<Notifier> fallback)
        : _bus(std::move(bus)), _fallback(std::move(fallback)) {
        _signals.action = [this](uint id, const QString& key) {
            // "default" is the click on the notification itself.
            const auto it = _shown.find(id);
            if (it == _shown.end() || key != QLatin1String("default") || !it->second.on_click)
                return;
            auto on_click = std::exchange(it->second.on_click, nullptr);
            on_click();
        };
        _signals.closed = [this](uint id) { _gone(id); };
        _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), &_signals,
                     SLOT(action_invoked(uint, QString)));
        _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), &_signals,
                     SLOT(notification_closed(uint, uint)));
    }
    ~FreedesktopNotifier() override { QDBusConnection::disconnectFromBus(kConnection); }

    void show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms,
              std::function<void()> on_click, std::function<void()> on_gone) override {
        const bool warning = icon == QSystemTrayIcon::Warning || icon == QSystemTrayIcon::Critical;
        QVariantMap hints;
        // Low for information, normal for a warning, as Qt's own D-Bus tray sends them.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(warning ? 1 : 0)));
        QStringList actions;
        if (on_click)
            actions << QStringLiteral("default") << title;
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        call << QStringLiteral("Korvel") << uint(0)
             << (warning ? QStringLiteral("dialog-warning") : QStringLiteral("dialog-information"))
             << title << text << actions << hints << ms;
        auto* watcher =
            new QDBusPendingCallWatcher(_bus.asyncCall(call, CALL_TIMEOUT_MS), &_signals);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, &_signals,
            [this, watcher, title, text, icon, ms, on_click = std::move(on_click),
             on_gone = std::move(on_gone)]() mutable {
                watcher->deleteLater();
                const QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError()) {
                    // Shown all the same, where Qt can.
                    qCWarning(lcApp,
                              "The desktop's notification service failed (%s); shown as a "
                              "tray balloon",
                              qUtf8Printable(reply.error().message()));
                    _fallback->show(title, text, icon, ms, std::move(on_click), std::move(on_gone));
                    return;
                }
                const uint id = reply.value();
                _gone(id); // a service started again counts from 1 anew
                _shown[id] = {std::move(on_click), std::move(on_gone)};
                // A click may come after the service said it closed; the latest few are kept.
                while (_shown.size() > MAX_KEPT) {
                    const uint oldest = _shown.begin()->first;
                    _gone(oldest); // never left waiting for
                    _shown.erase(oldest);
                }
                // A service may keep it longer, or never say it closed: it counts as gone
                // after its time.
                QTimer::singleShot(ms, &_signals, [this, id] { _gone(id); });
            });
    }

    QString kind() const override { return QStringLiteral("desktop notification service"); }

private:
    struct Shown {
        std::function<void()> on_click;
        std::function<void()> on_gone;
    };

    void _gone(uint id) {
        const auto it = _shown.find(id);
        if (it == _shown.end())
            return;
        if (auto on_gone = std::exchange(it->second.on_gone, nullptr))
            on_gone();
    }

    Signals _signals;
    QDBusConnection _bus;
    std::unique_ptr<Notifier> _fallback;
    std::map<uint, Shown> _shown;
};

} // namespace

std::unique_ptr<Notifier> make_notifier(QSystemTrayIcon* icon) {
    std::unique_ptr<Notifier> balloon = make_balloon_notifier(icon);
    try {
        QDBusConnection bus = connect_session_bus(kConnection);
        QDBusConnectionInterface* names = bus.interface();
        if (names && names->isServiceRegistered(kService).value())
            return std::make_unique<FreedesktopNotifier>(std::move(bus), std::move(balloon));
        QDBusConnection::disconnectFromBus(kConnection);
        qCInfo(lcApp, "No notification service on the session bus");
    } catch (const std::exception& e) {
        qCInfo(lcApp, "No notification service: %s", e.what());
    }
    return balloon;
}

} // namespace korvel

#include "notifier_freedesktop_linux.moc"
