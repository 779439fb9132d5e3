#include "tray/service/device_id.h"

#include "core/errors.h"
#include "core/file.h"
#include "tray/service/auth.h"
#include "tray/service/credential_store.h"
#include "tray/system/operating_system.h"
#include "tray/system/user_database.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QSysInfo>
#include <QUuid>

#include <filesystem>

namespace korvel {

namespace {

constexpr std::uint64_t kAddressMask = 0xffff'ffff'ffffULL;
constexpr std::uint64_t kMulticastBit = 1ULL << 40;  // lowest bit of the first octet
constexpr std::uint64_t kLocalAdminBit = 1ULL << 41; // second-lowest bit of the first octet

std::optional<std::uint64_t> parse_hardware_address(const QString& text) {
    const QStringList octets = text.split(QLatin1Char(':'));
    if (octets.size() != 6)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const QString& octet : octets) {
        bool ok = false;
        const uint byte = octet.toUInt(&ok, 16);
        if (!ok || octet.size() != 2)
            return std::nullopt;
        value = (value << 8) | byte;
    }
    return value;
}

QString device_id_path() {
    return QDir(KORVEL_DIR()).filePath(QStringLiteral("device_id"));
}

// The file serves when the credential store cannot; its failures reach the caller.
QString device_id_from_file() {
    const QString path = device_id_path();
    QFile file(path);
    if (file.exists()) {
        // Written by an older version under a wide umask: narrowed before it is used again.
        make_private_file(std::filesystem::path(path.toStdU16String()));
        if (!file.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        file.close();
        QStringDecoder decode(QStringDecoder::Utf8);
        const QString text = decode(bytes);
        if (decode.hasError())
            throw Error(QStringLiteral("%1 is not valid UTF-8 text").arg(path));
        const QString id = text.trimmed();
        if (!id.isEmpty())
            return id;
    }
    const QString id = _new_device_id();
    const auto native = [](const QString& p) { return std::filesystem::path(p.toStdU16String()); };
    try {
        make_private_folder(native(KORVEL_DIR()));
        replace_file(native(path), native(path + QStringLiteral(".tmp")), id.toStdString(),
                     /*text_mode=*/false);
    } catch (const FileError& e) {
        throw Error(QString::fromUtf8(e.what()));
    }
    return id;
}

std::optional<QString> environment_variable(const char* name) {
    // Qt's lookup decodes the value correctly on every system, and an unset variable is
    // skipped like an empty one.
    return qEnvironmentVariable(name);
}

} // namespace

QString _new_device_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString get_device_id() {
    try {
        CredentialStore& store = credential_store();
        const std::optional<std::string> stored = store.get(SERVICE, DEVICE_ID_USERNAME);
        if (stored && !stored->empty())
            return QString::fromStdString(*stored);
        const QString id = _new_device_id();
        store.set(SERVICE, DEVICE_ID_USERNAME, id.toStdString());
        return id;
    } catch (const std::exception&) {
        // Whatever went wrong with the store, the file takes over; an id that could not be
        // stored is dropped.
    }
    return device_id_from_file();
}

std::optional<std::uint64_t>
_choose_hardware_address(const std::vector<InterfaceFacts>& interfaces) {
    // Real cards carry globally unique addresses that survive reboots, so the first of those
    // wins whether or not its link is up (a laptop keeps its fingerprint when Wi-Fi goes off).
    // Without one (virtual machines, containers), an interface that is up beats the random
    // addresses of idle virtual devices.
    std::optional<std::uint64_t> local_up;
    std::optional<std::uint64_t> local_any;
    for (const InterfaceFacts& facts : interfaces) {
        if (facts.loopback)
            continue;
        const std::optional<std::uint64_t> address = parse_hardware_address(facts.hardware_address);
        if (!address || *address == 0 || (*address & kMulticastBit))
            continue;
        if (!(*address & kLocalAdminBit))
            return address;
        if (facts.up && !local_up)
            local_up = address;
        if (!local_any)
            local_any = address;
    }
    return local_up ? local_up : local_any;
}

std::uint64_t _random_hardware_address() {
    return (QRandomGenerator::system()->generate64() & kAddressMask) | kMulticastBit;
}

QString _format_hardware_address(std::uint64_t address) {
    return QStringLiteral("%1").arg(address & kAddressMask, 12, 16, QLatin1Char('0'));
}

QString _get_mac_address() {
    // Enumerating the interfaces can be slow, and a random stand-in must stay the same for
    // the whole run.
    static const std::uint64_t address = [] {
        std::vector<InterfaceFacts> interfaces;
        for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
            const auto flags = i.flags();
            interfaces.push_back({i.hardwareAddress(),
                                  flags.testFlag(QNetworkInterface::IsLoopBack),
                                  flags.testFlag(QNetworkInterface::IsUp) &&
                                      flags.testFlag(QNetworkInterface::IsRunning)});
        }
        const std::optional<std::uint64_t> found = _choose_hardware_address(interfaces);
        return found ? *found : _random_hardware_address();
    }();
    return _format_hardware_address(address);
}

QString _os_name() {
    return running_os_name();
}

QString _login_name(const EnvLookup& env,
                    const std::function<std::optional<QString>()>& user_database) {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const std::optional<QString> value = env(name);
        if (value && !value->isEmpty())
            return *value;
    }
    if (user_database) {
        if (const std::optional<QString> name = user_database(); name && !name->isEmpty())
            return *name;
        throw Error(QStringLiteral("Cannot determine the login name: LOGNAME, USER, LNAME and "
                                   "USERNAME are unset and the user database has no entry for "
                                   "this user"));
    }
    throw Error(QStringLiteral(
        "Cannot determine the login name: LOGNAME, USER, LNAME and USERNAME are unset"));
}

QString _fingerprint_text(const QString& hardware_address, const QString& host, const QString& os,
                          const QString& login) {
    return hardware_address + QLatin1Char('|') + host + QLatin1Char('|') + os + QLatin1Char('|') +
           login;
}

QString _fingerprint_of(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString get_hardware_fingerprint() {
    return _fingerprint_of(_fingerprint_text(_get_mac_address(), QSysInfo::machineHostName(),
                                             _os_name(),
                                             _login_name(environment_variable, user_database())));
}

} // namespace korvel
