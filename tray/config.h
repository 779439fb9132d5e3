#pragma once

#include "core/paths.h"

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

inline constexpr int MAX_RECORDING_SECONDS = 60;
inline constexpr int RECORDING_FPS = 30;
inline constexpr int RECORDING_WIDTH = 960;
inline constexpr int RECORDING_CRF = 28;
// With KORVEL_CAPTURE=native the monitor is recorded at its own size (made even for the
// encoder), for an analysis on this computer where upload size does not matter. Text needs few
// pictures a second: at 10 the full-size recorder costs about what the 960-px one does at 30
// (bench/native_capture), and a message shown for a moment is still caught.
inline constexpr int NATIVE_RECORDING_FPS = 10;
inline constexpr const char* NATIVE_CAPTURE_VALUE = "native";
inline constexpr const char* RECORDING_PATTERN = "dalvo_{timestamp}.mp4";

inline constexpr const char* DEFAULT_BACKEND_URL = "https://api.korvel.app";
inline constexpr const char* DEFAULT_SIGNUP_URL = "https://korvel.app/auth.html";

// The shared paths plus the tray's service addresses.
struct Config : Paths {
    QString backend_url;
    QString signup_url;
    // KORVEL_CAPTURE=native: record at the monitor's own size and NATIVE_RECORDING_FPS.
    bool native_capture = false;
};

using EnvLookup = std::function<std::optional<QString>(const char* name)>;
// The process's own environment as an EnvLookup: absent -> nullopt, present but empty -> "".
std::optional<QString> process_env(const char* name);

// Pure: the configuration for a home folder and an environment. A variable that is
// present but empty gives an empty address; only an absent one takes the default.
Config make_config(const QString& home, const EnvLookup& env);

// The process's configuration, computed once from $HOME and the environment on first use
// (main touches it before the Qt application exists). Safe to read from any thread.
const Config& config();

inline const QString& BACKEND_URL() {
    return config().backend_url;
}
inline const QString& SIGNUP_URL() {
    return config().signup_url;
}
inline bool NATIVE_CAPTURE() {
    return config().native_capture;
}

// The persisted user preference and what the desktop lets us remember, in the platform's own
// settings store.
class DalvoSettings {
public:
    DalvoSettings();
    bool mic_enabled() const;
    void set_mic_enabled(bool enabled);
    // The screencast portal's token for the screen the user chose last (Wayland); empty when
    // none was given.
    QString screencast_restore_token() const;
    void set_screencast_restore_token(const QString& token);
    // Whether the user was told how to bind `dalvo --toggle` (told once, not at every start).
    bool toggle_hint_shown() const;
    void set_toggle_hint_shown(bool shown);

private:
    std::unique_ptr<QSettings> _settings;
};

} // namespace korvel
