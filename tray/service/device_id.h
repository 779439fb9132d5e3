#pragma once

#include "tray/config.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korvel {

// The device id: from the credential store (service "korvel", user "device_id"), else from
// ~/.korvel/device_id; a new random one is created and kept when neither holds one.
// Throws korvel::Error when neither the store nor the fallback file can serve.
QString get_device_id();
// SHA-256 of "mac|host|os|login" as 64 lower-case hex digits; throws korvel::Error when no
// login name can be found.
QString get_hardware_fingerprint();
// The hardware address as 12 lower-case hex digits, obtained once per run.
QString _get_mac_address();

// The parts below are exposed for tests.

inline constexpr const char* DEVICE_ID_USERNAME = "device_id";

// A new canonical lower-case version-4 UUID.
QString _new_device_id();

// What a network interface offers for choosing the hardware address.
struct InterfaceFacts {
    QString hardware_address; // "aa:bb:cc:dd:ee:ff" as the platform writes it
    bool loopback = false;
    bool up = false; // up and running
};

// The machine's 48-bit address from its interfaces, or nothing when none has one.
std::optional<std::uint64_t>
_choose_hardware_address(const std::vector<InterfaceFacts>& interfaces);
// A random 48-bit number with the multicast bit set, so it cannot be a real card's address.
std::uint64_t _random_hardware_address();
QString _format_hardware_address(std::uint64_t address);

// "Windows", "Darwin", "Linux", another system's kernel name, or empty text.
QString _os_name();

// The login name: LOGNAME, USER, LNAME, USERNAME (the first non-empty), then the user
// database when there is one (an empty function stands for none, as on Windows).
// Throws korvel::Error when nothing yields a name.
QString _login_name(const EnvLookup& env,
                    const std::function<std::optional<QString>()>& user_database);

QString _fingerprint_text(const QString& hardware_address, const QString& host, const QString& os,
                          const QString& login);
QString _fingerprint_of(const QString& text);

} // namespace korvel
