/*
 * Builds the configuration from a home folder and an environment lookup, and keeps a few
 * remembered choices in QSettings. config() runs make_config once with the real environment and
 * returns that same object from then on, so a variable changed later has no effect. DalvoSettings
 * instead asks its store at each call.
 */
#include "tray/config.h"

#include <QDir>

namespace korvel {

Config make_config(const QString& home, const EnvLookup& env) {
    Config c;
    // The cast to a reference assigns the Paths part of c in place; a cast to plain Paths would
    // fill a temporary copy.
    static_cast<Paths&>(c) = make_paths(home);
    c.backend_url = env("KORVEL_API_URL").value_or(QString::fromUtf8(DEFAULT_BACKEND_URL));
    c.signup_url = env("KORVEL_SIGNUP_URL").value_or(QString::fromUtf8(DEFAULT_SIGNUP_URL));
    // Any other value keeps the usual 960-px recording.
    c.native_capture =
        env("KORVEL_CAPTURE").value_or(QString()) == QLatin1String(NATIVE_CAPTURE_VALUE);
    return c;
}

std::optional<QString> process_env(const char* name) {
    // Qt's lookup decodes the value correctly on every system.
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

const Config& config() {
    // C++ runs this initializer once even when several threads arrive first; the others wait for
    // it.
    static const Config loaded = make_config(QDir::homePath(), process_env);
    return loaded;
}

DalvoSettings::DalvoSettings()
    : _settings(std::make_unique<QSettings>(QStringLiteral("korvel"), QStringLiteral("tray"))) {}

bool DalvoSettings::mic_enabled() const {
    return _settings->value(QStringLiteral("mic_enabled"), true).toBool();
}

void DalvoSettings::set_mic_enabled(bool enabled) {
    _settings->setValue(QStringLiteral("mic_enabled"), enabled);
}

QString DalvoSettings::screencast_restore_token() const {
    // A key never written gives an invalid QVariant, whose toString() is empty.
    return _settings->value(QStringLiteral("screencast_restore_token")).toString();
}

void DalvoSettings::set_screencast_restore_token(const QString& token) {
    _settings->setValue(QStringLiteral("screencast_restore_token"), token);
}

bool DalvoSettings::toggle_hint_shown() const {
    return _settings->value(QStringLiteral("toggle_hint_shown"), false).toBool();
}

void DalvoSettings::set_toggle_hint_shown(bool shown) {
    _settings->setValue(QStringLiteral("toggle_hint_shown"), shown);
    _settings->sync(); // a crash later in the run must not bring the hint back
}

} // namespace korvel
