#include "tray/system/session_bus.h"

#include "core/errors.h"

#include <QDBusError>
#include <QFileInfo>

namespace korvel {

std::optional<QString> session_bus_address() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")))
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    return std::nullopt;
}

QDBusConnection connect_session_bus(const QString& name) {
    const std::optional<QString> address = session_bus_address();
    if (!address)
        throw Error(QStringLiteral("there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set "
                                   "and $XDG_RUNTIME_DIR/bus does not exist)"));
    QDBusConnection bus = QDBusConnection::connectToBus(*address, name);
    if (!bus.isConnected()) {
        const QString why = bus.lastError().message();
        QDBusConnection::disconnectFromBus(name);
        throw Error(QStringLiteral("cannot connect to the session bus at %1: %2")
                        .arg(*address, why.isEmpty() ? QStringLiteral("no answer") : why));
    }
    return bus;
}

} // namespace korvel
