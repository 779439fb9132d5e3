#include "tray/service/wire.h"

#include "core/errors.h"
#include "core/json_reader.h"
#include "tray/config.h"
#include "tray/service/http.h"

namespace korvel {

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString& s) {
    return s.toUtf8().toStdString();
}

} // namespace

DiagnosisResponse post_analyze(const AnalyzeUpload& upload) {
    HttpRequest request;
    request.url = utf8(upload.base_url + QStringLiteral("/analyze"));
    request.headers.push_back("X-Device-ID: " + utf8(upload.device_id));
    request.headers.push_back("X-Hardware-Fingerprint: " + utf8(upload.fingerprint));
    if (!upload.token.isEmpty())
        request.headers.push_back("Authorization: Bearer " + utf8(upload.token));
    if (!upload.description.isEmpty())
        request.fields.emplace_back("description", utf8(upload.description));
    if (!upload.narration.isEmpty())
        request.fields.emplace_back("narration", utf8(upload.narration));
    request.file =
        HttpFilePart{"video", utf8(upload.file_name), "video/mp4", upload.video, upload.video_size};
    request.connect_timeout_s = 5;
    request.wait_timeout_s = upload.wait_seconds;

    const HttpResponse response = http_send(request);
    DiagnosisResponse record = parse_json_body(response.body);
    if (!record.is_object())
        throw Error(QStringLiteral("the analysis service answered with JSON that is not an "
                                   "object (%1)")
                        .arg(QLatin1String(record.type_name())));
    return record;
}

nlohmann::ordered_json get_history(const QString& base_url, const QString& token,
                                   std::size_t* sessions_length) {
    HttpRequest request;
    request.url = utf8(base_url + QStringLiteral("/sessions/history"));
    if (!token.isEmpty())
        request.headers.push_back("Authorization: Bearer " + utf8(token));
    request.connect_timeout_s = 15;
    request.wait_timeout_s = 15;
    const HttpResponse response = http_send(request);
    std::size_t length = 0;
    Json history = parse_json_body(response.body, "sessions",
                                   static_cast<std::size_t>(MAX_HISTORY_ROWS), &length);
    if (sessions_length)
        *sessions_length = length;
    if (!history.is_object())
        throw Error(QStringLiteral("the history response is JSON but not an object (%1)")
                        .arg(QLatin1String(history.type_name())));
    return history;
}

nlohmann::ordered_json fetch_history(const QString& token, std::size_t* sessions_length) {
    return get_history(BACKEND_URL(), token, sessions_length);
}

} // namespace korvel
