#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace korvel {

// Routes every record (ours and Qt's own) through one handler that writes
// "YYYY-MM-DD HH:MM:SS,mmm <logger> <LEVEL>: <message>" to standard error.
void install_log_handler();

QString format_log_line(QtMsgType type, const char* category, const QString& message,
                        const QDateTime& when);

} // namespace korvel
