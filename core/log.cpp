#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace korvel {

namespace {

const char* level_name(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
    case QtFatalMsg:
        return "ERROR";
    }
    return "INFO";
}

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray line =
        format_log_line(type, context.category, message, QDateTime::currentDateTime()).toUtf8() +
        '\n';
    // One write per record under a lock, so lines from different threads never interleave.
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

QString format_log_line(QtMsgType type, const char* category, const QString& message,
                        const QDateTime& when) {
    // Qt's uncategorised messages arrive as "default"; name them for what they are.
    QString name = QString::fromUtf8(category ? category : "default");
    if (name == QLatin1String("default"))
        name = QStringLiteral("qt");
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QLatin1Char(' ') + name +
           QLatin1Char(' ') + QLatin1String(level_name(type)) + QStringLiteral(": ") + message;
}

void install_log_handler() {
    qInstallMessageHandler(handler);
}

} // namespace korvel
