#pragma once

#include <QLoggingCategory>

// The analyzer's loggers; lines go to standard error in the programs' shared log format.
Q_DECLARE_LOGGING_CATEGORY(lcAnalyzer) // "analyzer"
Q_DECLARE_LOGGING_CATEGORY(lcHttp)     // "analyzer.http"

namespace korvel {
void install_log_handler();
}
