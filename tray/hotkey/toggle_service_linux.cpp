/*
 * Both ends of the toggle over the session bus, for the tray and for the command line. In the
 * tray, a service object claims the bus name and answers calls at the toggle path, and each
 * accepted call runs the callback before the reply goes out. The command makes one blocking call
 * to that name, turns the outcome into a text, and maps an empty text to exit code 0. The two
 * sides use differently named connections, and each one is disconnected by the name it was opened
 * with.
 */
#include "tray/hotkey/toggle_service.h"

#include "core/errors.h"
#include "tray/system/session_bus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdio>

namespace korvel {

namespace {

const QString kConnection = QStringLiteral("korvel-toggle");

// Handles the messages to our path by hand, so the method keeps its bus name (Toggle) without
// an exported slot of that name.
class ToggleObject : public QDBusVirtualObject {
public:
    explicit ToggleObject(std::function<void()> on_toggle) : _on_toggle(std::move(on_toggle)) {}

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"%1\"><method name=\"%2\"/></interface>")
            .arg(QLatin1String(TOGGLE_INTERFACE), QLatin1String(TOGGLE_METHOD));
    }

    // A call without an interface is accepted too, since D-Bus lets callers leave it out.
    // Returning true tells Qt the message was dealt with, so the reply has to be sent here.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage ||
            message.member() != QLatin1String(TOGGLE_METHOD) ||
            (!message.interface().isEmpty() &&
             message.interface() != QLatin1String(TOGGLE_INTERFACE)))
            return false; // the library answers with an error
        _on_toggle();
        connection.send(message.createReply());
        return true;
    }

private:
    std::function<void()> _on_toggle;
};

class BusToggleService : public ToggleService {
public:
    explicit BusToggleService(std::function<void()> on_toggle)
        : _object(std::move(on_toggle)), _bus(connect_session_bus(kConnection)) {
        // The object goes up before the name is claimed, so a caller that finds the name also
        // finds the object. The destructor does not run when a constructor throws, hence each
        // failure path undoes the earlier steps itself.
        if (!_bus.registerVirtualObject(QLatin1String(TOGGLE_PATH), &_object)) {
            QDBusConnection::disconnectFromBus(kConnection);
            throw Error(QStringLiteral("cannot offer the toggle on the session bus: %1")
                            .arg(_bus.lastError().message()));
        }
        if (!_bus.registerService(QLatin1String(TOGGLE_SERVICE))) {
            _bus.unregisterObject(QLatin1String(TOGGLE_PATH));
            QDBusConnection::disconnectFromBus(kConnection);
            throw Error(QStringLiteral("%1 is already owned on the session bus (is another Korvel "
                                       "running?)")
                            .arg(QLatin1String(TOGGLE_SERVICE)));
        }
    }
    ~BusToggleService() override {
        // Reverse order of the constructor: the name goes first, so no new caller is led to an
        // object that is about to vanish.
        _bus.unregisterService(QLatin1String(TOGGLE_SERVICE));
        _bus.unregisterObject(QLatin1String(TOGGLE_PATH));
        QDBusConnection::disconnectFromBus(kConnection);
    }

private:
    // Declared before _bus, so it is built first and destroyed last; the bus holds a bare pointer
    // to it while registered.
    ToggleObject _object;
    QDBusConnection _bus;
};

// Gives an empty text on success, otherwise the reason; a failure to connect leaves as an
// exception.
QString call_tray() {
    static const QString connection_name = QStringLiteral("korvel-toggle-command");
    QDBusMessage reply;
    {
        QDBusConnection bus = connect_session_bus(connection_name);
        reply = bus.call(QDBusMessage::createMethodCall(
                             QLatin1String(TOGGLE_SERVICE), QLatin1String(TOGGLE_PATH),
                             QLatin1String(TOGGLE_INTERFACE), QLatin1String(TOGGLE_METHOD)),
                         QDBus::Block, TOGGLE_CALL_TIMEOUT_MS);
    }
    // Closed here, while the program is whole: a connection left to the end of the process can
    // still deliver a late message after Qt's type registry is gone, and its warnings would
    // follow the one line this command prints.
    QDBusConnection::disconnectFromBus(connection_name);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return QString();
    switch (QDBusError(reply).type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("Korvel is not running in this session (nothing owns %1 on the "
                              "session bus)")
            .arg(QLatin1String(TOGGLE_SERVICE));
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        // Whole seconds: 5000 / 1000 prints 5, and 5500 would print 5 as well.
        return QStringLiteral("Korvel did not answer within %1 s")
            .arg(TOGGLE_CALL_TIMEOUT_MS / 1000);
    default:
        return QStringLiteral("Korvel refused the toggle: %1 (%2)")
            .arg(reply.errorMessage(), reply.errorName());
    }
}

} // namespace

std::unique_ptr<ToggleService> offer_toggle_service(std::function<void()> on_toggle) {
    return std::make_unique<BusToggleService>(std::move(on_toggle));
}

int run_toggle_command(int& argc, char** argv) {
    // Qt's D-Bus classes need an application object; exec() is not called, because the call blocks
    // by itself.
    QCoreApplication app(argc, argv);
    QString failure;
    try {
        failure = call_tray();
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (failure.isEmpty())
        return 0;
    std::fprintf(stderr, "dalvo --toggle: %s\n", qUtf8Printable(failure));
    return 1;
}

} // namespace korvel
