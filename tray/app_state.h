#pragma once

#include <QMetaType>

namespace korvel {

// Where the session stands; the tray icon, the status entry and the controller follow it.
enum class AppState { IDLE, RECORDING, PROCESSING, READY };

const char* state_name(AppState state);

} // namespace korvel

Q_DECLARE_METATYPE(korvel::AppState)
