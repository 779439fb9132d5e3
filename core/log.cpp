#include "core/log.h"

#include <algorithm>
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
    // Reached only by a type outside the cases above.
    return "INFO";
}

QString& log_instance() {
    static QString instance;
    return instance;
}

std::mutex& log_mutex() {
    // Created on first use, so it is ready even for a message logged during static initialisation.
    static std::mutex m;
    return m;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray line = format_log_line(type, context.category, message,
                                            QDateTime::currentDateTime(), log_instance())
                                .toUtf8() +
                            '\n';
    // One write per record under a lock, so lines from different threads never interleave.
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

QString escape_log_text(const QString& text) {
    const auto is_control = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    };
    // Most messages hold nothing to escape and are returned without building a new string.
    if (std::none_of(text.begin(), text.end(), [&](QChar c) { return is_control(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (!is_control(c)) {
            out += qc;
        } else if (c == '\n') {
            out += QLatin1String("\\n");
        } else if (c == '\r') {
            out += QLatin1String("\\r");
        } else if (c == '\t') {
            out += QLatin1String("\\t");
        } else {
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

void set_log_instance(const QString& instance) {
    log_instance() = instance;
}

QString format_log_line(QtMsgType type, const char* category, const QString& message,
                        const QDateTime& when, const QString& instance) {
    // Qt's uncategorised messages arrive as "default"; name them for what they are.
    QString name = QString::fromUtf8(category ? category : "default");
    if (name == QLatin1String("default"))
        name = QStringLiteral("qt");
    if (!instance.isEmpty())
        name += QLatin1Char('[') + escape_log_text(instance) + QLatin1Char(']');
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QLatin1Char(' ') + name +
           QLatin1Char(' ') + QLatin1String(level_name(type)) + QStringLiteral(": ") +
           escape_log_text(message);
}

void install_log_handler() {
    // Applies to the whole process and replaces the handler set before.
    qInstallMessageHandler(handler);
}

} // namespace korvel
