/*
 * Swaps in a process-wide Qt message handler for an object's lifetime; the static handler finds
 * that object through one shared pointer, stores matching records and passes messages on to the
 * handler it replaced. Keep one object alive at a time, because a second takes over the pointer
 * and nulls it on leaving.
 */
#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the records of the "dalvo.capture" logger while it lives, as "LEVEL message"
// with process ids written as <pid>; every record still reaches the test's own output.
class CaptureLog {
public:
    CaptureLog() {
        // Set before the handler goes in, so that the first message already finds its object.
        s_current = this;
        _previous = qInstallMessageHandler(&CaptureLog::handle);
    }
    ~CaptureLog() {
        qInstallMessageHandler(_previous);
        s_current = nullptr;
    }
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    QStringList lines() const {
        static const QRegularExpression pid(QStringLiteral("PID \\d+"));
        QStringList out;
        // Iterates over copies, so the stored lines keep their real process ids.
        for (QString line : _lines)
            out << line.replace(pid, QStringLiteral("PID <pid>"));
        return out;
    }
    void clear() { _lines.clear(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
        CaptureLog* self = s_current;
        if (self && context.category && QByteArray(context.category) == "dalvo.capture") {
            // Critical and fatal messages both become ERROR.
            const char* level = type == QtInfoMsg      ? "INFO"
                                : type == QtWarningMsg ? "WARNING"
                                : type == QtDebugMsg   ? "DEBUG"
                                                       : "ERROR";
            self->_lines << QString::fromLatin1(level) + QLatin1Char(' ') + msg;
        }
        if (self && self->_previous)
            self->_previous(type, context, msg);
    }

    static inline CaptureLog* s_current = nullptr;
    QtMessageHandler _previous = nullptr;
    QStringList _lines;
};
