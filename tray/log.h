#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

// The program's loggers. Messages use printf-style placeholders: qCInfo(lcApp, "x=%s", s).
Q_DECLARE_LOGGING_CATEGORY(lcDalvo)   // "dalvo"
Q_DECLARE_LOGGING_CATEGORY(lcApp)     // "dalvo.app"
Q_DECLARE_LOGGING_CATEGORY(lcCapture) // "dalvo.capture"
Q_DECLARE_LOGGING_CATEGORY(lcHotkey)  // "dalvo.hotkey"
Q_DECLARE_LOGGING_CATEGORY(lcAuth)    // "tray.auth"
Q_DECLARE_LOGGING_CATEGORY(lcHistory) // "tray.history_dialog"

namespace tray {

// Routes every record (ours and Qt's own) through one handler that writes
// "YYYY-MM-DD HH:MM:SS,mmm <logger> <LEVEL>: <message>" to standard error.
void install_log_handler();

QString format_log_line(QtMsgType type, const char* category, const QString& message,
                        const QDateTime& when);

} // namespace tray
