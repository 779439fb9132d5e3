// The hotkey through the desktop's GlobalShortcuts portal (Wayland): the compositor owns the
// keyboard there, so the program asks it to bind the combination and hears of each use.
#include "tray/hotkey_listener.h"

#include "core/errors.h"
#include "tray/log.h"
#include "tray/session_bus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <optional>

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

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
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
    std::optional<uint> response;
    QVariantMap results;
    QString session;
    std::function<void()> on_activated;

public slots:
    void on_response(uint code, const QVariantMap& answer) {
        response = code;
        results = answer;
        emit answered();
    }
    void on_activated_signal(const QDBusObjectPath& from, const QString& id, qulonglong,
                             const QVariantMap&) {
        if (from.path() == session && id == kShortcutId && on_activated)
            on_activated();
    }
    void on_closed() {
        qCWarning(lcHotkey, "The desktop closed the shortcuts session: Ctrl+Shift+Space no "
                            "longer records; \"dalvo --toggle\" still does");
    }

signals:
    void answered();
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

    // One portal request: subscribes to the Request object the portal will create (its path
    // is known in advance) before calling, since the answer may come before the call returns,
    // then waits for the answer. Gives the results; throws when refused or unanswered.
    QVariantMap _request(const QString& method, const QString& token, QVariantList arguments,
                         QVariantMap options) {
        QString sender = _bus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        QString path = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
        PortalSignals answer;
        const auto subscribe = [&](const QString& at, bool on) {
            if (on)
                return _bus.connect(kService, at, kRequest, QStringLiteral("Response"), &answer,
                                    SLOT(on_response(uint, QVariantMap)));
            return _bus.disconnect(kService, at, kRequest, QStringLiteral("Response"), &answer,
                                   SLOT(on_response(uint, QVariantMap)));
        };
        if (!subscribe(path, true))
            throw Error(QStringLiteral("cannot listen to the shortcuts portal: %1")
                            .arg(_bus.lastError().message()));
        options.insert(QStringLiteral("handle_token"), token);
        arguments << options;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        call.setArguments(arguments);
        const QDBusMessage reply = _bus.call(call, QDBus::Block, kAnswerMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            subscribe(path, false);
            throw Error(QStringLiteral("the shortcuts portal refused %1: %2")
                            .arg(method, reply.errorMessage()));
        }
        const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (!handle.isEmpty() && handle != path) { // an older portal's own path
            subscribe(path, false);
            path = handle;
            subscribe(path, true);
        }
        if (!answer.response) {
            QEventLoop loop;
            QTimer::singleShot(kAnswerMs, &loop, &QEventLoop::quit);
            QObject::connect(&answer, &PortalSignals::answered, &loop, &QEventLoop::quit);
            loop.exec();
        }
        subscribe(path, false);
        if (!answer.response)
            throw Error(QStringLiteral("the shortcuts portal did not answer %1 within %2 s")
                            .arg(method)
                            .arg(kAnswerMs / 1000));
        if (*answer.response != 0)
            throw Error(QStringLiteral("the shortcuts portal %1 %2")
                            .arg(*answer.response == 1 ? QStringLiteral("was cancelled at")
                                                       : QStringLiteral("refused"),
                                 method));
        return answer.results;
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
