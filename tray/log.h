#pragma once

#include "core/log.h"

#include <QLoggingCategory>

// The program's loggers. Messages use printf-style placeholders: qCInfo(lcApp, "x=%s", s).
Q_DECLARE_LOGGING_CATEGORY(lcDalvo)   // "dalvo"
Q_DECLARE_LOGGING_CATEGORY(lcApp)     // "dalvo.app"
Q_DECLARE_LOGGING_CATEGORY(lcCapture) // "dalvo.capture"
Q_DECLARE_LOGGING_CATEGORY(lcHotkey)  // "dalvo.hotkey"
Q_DECLARE_LOGGING_CATEGORY(lcAuth)    // "tray.auth"
Q_DECLARE_LOGGING_CATEGORY(lcHistory) // "tray.history_dialog"
