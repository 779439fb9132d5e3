#include "analyzer/log.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

Q_LOGGING_CATEGORY(lcAnalyzer, "analyzer")
Q_LOGGING_CATEGORY(lcHttp, "analyzer.http")

namespace korvel {

namespace {

const char* level_name(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
    case QtFatalMsg:
        return "ERROR";
    default:
        return "INFO";
    }
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray line =
        (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) +
         QLatin1Char(' ') + QString::fromUtf8(context.category ? context.category : "qt") +
         QLatin1Char(' ') + QLatin1String(level_name(type)) + QStringLiteral(": ") + message)
            .toUtf8() +
        '\n';
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void install_log_handler() {
    qInstallMessageHandler(handler);
}

} // namespace korvel
