#pragma once

#include "tray/diagnosis.h"

#include <QString>

#include <string>

namespace tray {

// JSON parsing of service bodies with a nesting limit, so a hostile body cannot exhaust the
// stack. Throws tray::Error with the reader's text.
nlohmann::ordered_json parse_json_body(const std::string& body);

// POST /analyze and GET /sessions/history live in uploader.cpp and history requests here.
// Fetches the history response object; throws tray::Error with the failure's text
// (HTTP client, status, JSON reader, or "not an object").
nlohmann::ordered_json fetch_history(const QString& token);

} // namespace tray
