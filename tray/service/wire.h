#pragma once

#include "core/json_reader.h"
#include "core/record.h"
#include "tray/service/history_data.h"

#include <QIODevice>
#include <QString>

#include <string>

namespace korvel {

// One upload: POST base_url + "/analyze" as multipart/form-data ("description" and
// "narration" only when non-empty, then "video" streamed from `video`).
struct AnalyzeUpload {
    QString base_url;
    QIODevice* video = nullptr; // open, at position 0
    qint64 video_size = 0;
    QString file_name; // without folder
    QString description;
    QString narration;
    QString token; // "Authorization: Bearer <token>" only when non-empty
    QString device_id;
    QString fingerprint;
    long wait_seconds = 90; // each wait while sending or receiving
};

// Sends the upload and returns the diagnosis record. Throws HttpError for transfer and status
// failures (no_connection() tells the service was never reached) and korvel::Error for a body
// that is not JSON or not a JSON object.
DiagnosisResponse post_analyze(const AnalyzeUpload& upload);

// GET base_url + "/sessions/history" with the bearer token and 15-s limits; returns the
// history response object. Throws korvel::Error (HttpError included) with the failure's text.
// Only the first MAX_HISTORY_ROWS entries of `sessions` are kept; `sessions_length`, when
// given, receives how many there were.
nlohmann::ordered_json get_history(const QString& base_url, const QString& token,
                                   std::size_t* sessions_length = nullptr);

// get_history on BACKEND_URL: the history response object; throws korvel::Error with the
// failure's text (HTTP client, status, JSON reader, or "not an object").
nlohmann::ordered_json fetch_history(const QString& token, std::size_t* sessions_length = nullptr);

} // namespace korvel
