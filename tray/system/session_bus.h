#pragma once

// The user's session bus, Linux only. The address comes from DBUS_SESSION_BUS_ADDRESS or the
// standard $XDG_RUNTIME_DIR/bus socket and nowhere else: the library's own fallback would start
// a new bus on the X display, which nobody else knows and which outlives the program.

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace korvel {

std::optional<QString> session_bus_address();

// A private connection called `name` to the session bus; throws korvel::Error naming why
// when there is no bus or it cannot be reached.
QDBusConnection connect_session_bus(const QString& name);

} // namespace korvel
