// The hotkey through the desktop's GlobalShortcuts portal (Wayland): the compositor owns the
// keyboard there, so the program asks it to bind the combination and hears of each use.
#include "tray/hotkey/hotkey_listener.h"

#include "core/errors.h"
#include "tray/log.h"
#include "tray/system/portal_request.h"
#include "tray/system/session_bus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>
#include <QVariantMap>

namespace korvel::portal {

// One entry of the portal's shortcut list, a(sa{sv}).
struct Shortcut {
    QString id;
    QVariantMap properties;
};
using Shortcuts = QList<Shortcut>;

QDBusArgument& operator<<(QDBusArgument& out, const Shortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Shortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

} // namespace korvel::portal

Q_DECLARE_METATYPE(korvel::portal::Shortcut)

namespace korvel {

namespace {

const QString& kService = PORTAL_SERVICE;
const QString& kPath = PORTAL_PATH;
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString& kSession = PORTAL_SESSION;
const QString kConnection = QStringLiteral("korvel-shortcuts");
const QString kShortcutId = QStringLiteral("toggle-recording");
// Fixed: without an application id the desktop names the shortcut group after it, and a new
// name at each start would leave the user one stale group per run.
const QString kSessionToken = QStringLiteral("korvel");
// A desktop may ask the user before binding; a portal that never answers must not hold the
// start-up for longer.
constexpr int kAnswerMs = 30000;
// Asking whether the portal is there involves nobody but the portal.
constexpr int kVersionMs = 5000;

// The trigger as the portal writes it: "CTRL+SHIFT+space".
QString portal_trigger(const HotkeyCombination& combination) {
    QStringList parts;
    if (combination.modifiers & HOTKEY_CTRL)
        parts << QStringLiteral("CTRL");
    if (combination.modifiers & HOTKEY_ALT)
        parts << QStringLiteral("ALT");
    if (combination.modifiers & HOTKEY_SHIFT)
        parts << QStringLiteral("SHIFT");
    if (combination.modifiers & HOTKEY_SUPER)
        parts << QStringLiteral("LOGO");
    switch (combination.key) {
    case HotkeyKey::SPACE:
        parts << QStringLiteral("space");
        break;
    }
    return parts.join(QLatin1Char('+'));
}

// Receives the portal's signals on the main thread.
class PortalSignals : public QObject {
    Q_OBJECT
public:
    QString session;
    std::function<void()> on_activated;

public slots:
    void on_activated_signal(const QDBusObjectPath& from, const QString& id, qulonglong,
                             const QVariantMap&) {
        if (from.path() == session && id == kShortcutId && on_activated)
            on_activated();
    }
    void on_closed() {
        qCWarning(lcHotkey, "The desktop closed the shortcuts session: Ctrl+Shift+Space no "
                            "longer records; \"dalvo --toggle\" still does");
    }
};

class PortalHotkeyListener : public SystemHotkeyListener {
public:
    explicit PortalHotkeyListener(const HotkeyCombination& combination)
        : _combination(combination) {}
    ~PortalHotkeyListener() override { _shut_down(); }

private:
    void _start() override {
        qDBusRegisterMetaType<portal::Shortcut>();
        qDBusRegisterMetaType<portal::Shortcuts>();
        _bus = connect_session_bus(kConnection);
        try {
            _bind();
        } catch (...) {
            _close();
            throw;
        }
    }

    void _stop() override { _close(); }

    void _bind() {
        const QDBusMessage version =
            _bus.call(QDBusMessage::createMethodCall(
                          kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                          QStringLiteral("Get"))
                          << kInterface << QStringLiteral("version"),
                      QDBus::Block, kVersionMs);
        if (version.type() != QDBusMessage::ReplyMessage)
            throw Error(QStringLiteral("the desktop offers no GlobalShortcuts portal (%1)")
                            .arg(version.errorMessage()));

        const QVariantMap shortcut{
            {QStringLiteral("description"), QStringLiteral("Start or stop a Korvel recording")},
            {QStringLiteral("preferred_trigger"), portal_trigger(_combination)}};
        const portal::Shortcuts shortcuts{{kShortcutId, shortcut}};
        // Some desktops read the shortcuts here rather than from BindShortcuts: send both.
        const QVariantMap created =
            _request(QStringLiteral("CreateSession"), QStringLiteral("korvel_create"), {},
                     {{QStringLiteral("session_handle_token"), kSessionToken},
                      {QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts)}});
        const QVariant handle = created.value(QStringLiteral("session_handle"));
        _session = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                        : handle.toString();
        if (_session.isEmpty())
            throw Error(QStringLiteral("the shortcuts portal gave no session"));
        _signals.session = _session;
        _bus.connect(kService, _session, kSession, QStringLiteral("Closed"), &_signals,
                     SLOT(on_closed()));
        // Connected before binding, so a use right after the answer is not missed.
        _signals.on_activated = [this] { _dispatch(_combination); };
        if (!_bus.connect(
                kService, kPath, kInterface, QStringLiteral("Activated"), &_signals,
                SLOT(on_activated_signal(QDBusObjectPath, QString, qulonglong, QVariantMap))))
            throw Error(QStringLiteral("cannot listen to the shortcuts portal: %1")
                            .arg(_bus.lastError().message()));
        _request(QStringLiteral("BindShortcuts"), QStringLiteral("korvel_bind"),
                 {QVariant::fromValue(QDBusObjectPath(_session)), QVariant::fromValue(shortcuts),
                  QString()},
                 {});
        qCInfo(lcHotkey, "Bound %s through the desktop's shortcuts portal",
               qUtf8Printable(portal_trigger(_combination)));
    }

    // One portal request, its failures in the log's words.
    QVariantMap _request(const QString& method, const QString& token, QVariantList arguments,
                         QVariantMap options) {
        const PortalReply reply = portal_request(_bus, kInterface, method, std::move(arguments),
                                                 std::move(options), token, kAnswerMs, kAnswerMs);
        switch (reply.outcome) {
        case PortalReply::NOT_SUBSCRIBED:
            throw Error(
                QStringLiteral("cannot listen to the shortcuts portal: %1").arg(reply.error));
        case PortalReply::CALL_FAILED:
            throw Error(QStringLiteral("the shortcuts portal refused %1: %2")
                            .arg(method, reply.call.errorMessage()));
        case PortalReply::UNANSWERED:
            throw Error(QStringLiteral("the shortcuts portal did not answer %1 within %2 s")
                            .arg(method)
                            .arg(kAnswerMs / 1000));
        case PortalReply::ANSWERED:
            break;
        }
        if (reply.code != 0)
            throw Error(QStringLiteral("the shortcuts portal %1 %2")
                            .arg(reply.code == 1 ? QStringLiteral("was cancelled at")
                                                 : QStringLiteral("refused"),
                                 method));
        return reply.results;
    }

    void _close() {
        if (!_bus.isConnected())
            return;
        _bus.disconnect(
            kService, kPath, kInterface, QStringLiteral("Activated"), &_signals,
            SLOT(on_activated_signal(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        if (!_session.isEmpty()) {
            _bus.disconnect(kService, _session, kSession, QStringLiteral("Closed"), &_signals,
                            SLOT(on_closed()));
            // The session also ends with our connection; closing says so at once.
            _bus.call(QDBusMessage::createMethodCall(kService, _session, kSession,
                                                     QStringLiteral("Close")),
                      QDBus::Block, 2000);
        }
        _session.clear();
        _signals.on_activated = nullptr;
        _bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(kConnection);
    }

    HotkeyCombination _combination;
    QDBusConnection _bus{QString()};
    QString _session;
    PortalSignals _signals;
};

} // namespace

std::unique_ptr<HotkeyListener> make_portal_hotkey_listener(const HotkeyCombination& combination) {
    return std::make_unique<PortalHotkeyListener>(combination);
}

} // namespace korvel

#include "hotkey_portal_linux.moc"
