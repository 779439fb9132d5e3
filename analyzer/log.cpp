/*
 * Defines the two logging categories that the rest of the analyzer logs through.
 */
#include "analyzer/log.h"

Q_LOGGING_CATEGORY(lcAnalyzer, "analyzer")
Q_LOGGING_CATEGORY(lcHttp, "analyzer.http")
