#pragma once

#include <QLoggingCategory>

// The server's one logger, "korvel.mcp"; records go to standard error through core/log.
Q_DECLARE_LOGGING_CATEGORY(lc_mcp)
