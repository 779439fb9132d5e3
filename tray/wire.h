#pragma once

#include "core/json_reader.h"
#include "core/record.h"

#include <QIODevice>
#include <QString>

#include <string>

namespace korvel {

// The upload failure text for a service that could not be reached.
inline constexpr const char* NO_CONNECTION = "no_connection";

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
nlohmann::ordered_json get_history(const QString& base_url, const QString& token);

// get_history on BACKEND_URL: the history response object; throws korvel::Error with the
// failure's text (HTTP client, status, JSON reader, or "not an object").
nlohmann::ordered_json fetch_history(const QString& token);

// The history response's members. An answer may be odd but harmless: a member of the wrong
// type gives its default, and each entry is shown on its own, so nothing here throws.
// `sessions`: the entries in the order received; absent or not a list gives an empty list.
// (Taken by value: the dialog moves a large response in rather than copying it.)
nlohmann::ordered_json history_sessions(nlohmann::ordered_json response);
// `tier`: text, "free" when absent or not text.
QString history_tier(const nlohmann::ordered_json& response);
// `limit`: a whole number, 1 when absent or not a whole number within 64 bits.
qint64 history_limit(const nlohmann::ordered_json& response);

// The dialog lists at most this many entries (the first ones); its label says how many more
// there were. A body of tiny entries can hold millions.
inline constexpr qsizetype MAX_HISTORY_ROWS = 1000;

// One history entry's row texts: `summary` ("No summary" when absent or null) and `created_at`
// (empty when absent or null); any other value that is not text shows as compact JSON. An
// entry that is not an object gives the defaults.
struct HistoryEntry {
    QString summary;
    QString created_at;
};
HistoryEntry history_entry(const nlohmann::ordered_json& entry);

// The entry's `diagnosis` record, an empty record when absent. Throws korvel::Error when it is
// present but not an object.
DiagnosisResponse history_entry_diagnosis(const nlohmann::ordered_json& entry);

} // namespace korvel
