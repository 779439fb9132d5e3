#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace korvel {

// Routes every record (ours and Qt's own) through one handler that writes
// "YYYY-MM-DD HH:MM:SS,mmm <logger> <LEVEL>: <message>" to standard error.
void install_log_handler();
// Names the process in every later line, "<logger>[<instance>]", where several instances of a
// program write to one place (a team's analyzers). Call it before any other thread logs.
void set_log_instance(const QString& instance);

// One record is one line: line ends and other control characters inside a message (a summary
// from the service, a file name) are written as \n, \r, \t or \u001b, so text from outside
// cannot forge a line. Ordinary text comes out unchanged.
QString escape_log_text(const QString& text);

// The message goes through escape_log_text.
QString format_log_line(QtMsgType type, const char* category, const QString& message,
                        const QDateTime& when, const QString& instance = {});

} // namespace korvel
