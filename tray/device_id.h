#pragma once

#include <QString>

namespace tray {

// Throws tray::Error when neither the store nor the fallback file can serve.
QString get_device_id();
// SHA-256 of "mac|host|os|login" as 64 lower-case hex digits; throws when no login name exists.
QString get_hardware_fingerprint();
QString _get_mac_address();

} // namespace tray
