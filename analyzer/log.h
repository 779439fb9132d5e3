#pragma once

#include "core/log.h"

#include <QLoggingCategory>

// The analyzer's loggers; core's handler writes them in the programs' shared log format.
Q_DECLARE_LOGGING_CATEGORY(lcAnalyzer) // "analyzer"
Q_DECLARE_LOGGING_CATEGORY(lcHttp)     // "analyzer.http"
