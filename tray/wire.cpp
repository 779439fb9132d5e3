#include "tray/wire.h"

#include "tray/config.h"
#include "tray/errors.h"
#include "tray/http.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tray {

namespace {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;

// Builds the document from the reader's events. Unlike the library's own builder it finds
// repeated member names through a hash index (ordered_map searches linearly, which makes a
// large object quadratic) and it stops at MAX_JSON_DEPTH.
class Builder : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string failure;

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool v) override { return place(Json(v)); }
    bool number_integer(number_integer_t v) override { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
    bool string(string_t& v) override { return place(Json(std::move(v))); }
    bool binary(binary_t& v) override { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        _frames.back().key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        failure = e.what();
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::string key;                                    // objects: the pending member name
        std::unordered_map<std::string, std::size_t> index; // objects: name -> position
    };

    Json* put(Json&& v) {
        if (_frames.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = _frames.back();
        if (f.value->is_array()) {
            f.value->get_ref<Json::array_t&>().push_back(std::move(v));
            return &f.value->get_ref<Json::array_t&>().back();
        }
        auto& members = static_cast<Object::Container&>(f.value->get_ref<Object&>());
        const auto [it, inserted] = f.index.try_emplace(f.key, members.size());
        if (!inserted) {
            // First place, last value.
            members[it->second].second = std::move(v);
            return &members[it->second].second;
        }
        members.emplace_back(std::move(f.key), std::move(v));
        return &members.back().second;
    }

    bool place(Json&& v) {
        put(std::move(v));
        return true;
    }

    bool open(Json&& container) {
        if (_frames.size() >= MAX_JSON_DEPTH) {
            failure = "JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
            return false;
        }
        Json* slot = put(std::move(container));
        _frames.push_back(Frame{slot, {}, {}});
        return true;
    }

    bool close() {
        _frames.pop_back();
        return true;
    }

    std::vector<Frame> _frames;
};

std::string utf8(const QString& s) {
    return s.toUtf8().toStdString();
}

// A member that the dialog shows as text: a string as it is, an array as compact JSON.
QString row_text(const Json& entry, const char* name, const QString& fallback) {
    const auto it = entry.find(name);
    if (it == entry.end())
        return fallback;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_array())
        return QString::fromStdString(it->dump());
    throw Error(QStringLiteral("history entry member \"%1\" is %2, not text")
                    .arg(QLatin1String(name), QLatin1String(it->type_name())));
}

} // namespace

QString member_text(const DiagnosisResponse& record, const char* name) {
    if (!record.is_object())
        return QString();
    const auto it = record.find(name);
    if (it == record.end() || it->is_null())
        return QString();
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

nlohmann::ordered_json parse_json_body(const std::string& body) {
    Builder builder;
    if (!Json::sax_parse(body, &builder))
        throw Error(builder.failure.empty() ? std::string("the body is not valid JSON")
                                            : builder.failure);
    return std::move(builder.root);
}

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
    // Only the device pointer is handed over, so the caller must keep it open until this returns.
    // The type sent is video/mp4 whatever the file's extension.
    request.file =
        HttpFilePart{"video", utf8(upload.file_name), "video/mp4", upload.video, upload.video_size};
    request.connect_timeout_s = 5;
    request.wait_timeout_s = upload.wait_seconds;

    const HttpResponse response = http_send(request);
    DiagnosisResponse record = parse_json_body(response.body);
    // Valid JSON can still be a list or a number: a body of [1, 2] ends here, with "array" in the
    // message.
    if (!record.is_object())
        throw Error(QStringLiteral("the analysis service answered with JSON that is not an "
                                   "object (%1)")
                        .arg(QLatin1String(record.type_name())));
    return record;
}

nlohmann::ordered_json get_history(const QString& base_url, const QString& token) {
    HttpRequest request;
    request.url = utf8(base_url + QStringLiteral("/sessions/history"));
    if (!token.isEmpty())
        request.headers.push_back("Authorization: Bearer " + utf8(token));
    request.connect_timeout_s = 15;
    request.wait_timeout_s = 15;
    const HttpResponse response = http_send(request);
    Json history = parse_json_body(response.body);
    if (!history.is_object())
        throw Error(QStringLiteral("the history response is JSON but not an object (%1)")
                        .arg(QLatin1String(history.type_name())));
    return history;
}

nlohmann::ordered_json fetch_history(const QString& token) {
    return get_history(BACKEND_URL(), token);
}

nlohmann::ordered_json history_sessions(const nlohmann::ordered_json& response) {
    const auto it = response.find("sessions");
    if (it == response.end() || it->is_null())
        return Json::array();
    if (!it->is_array())
        throw Error(QStringLiteral("history member \"sessions\" is %1, not a list")
                        .arg(QLatin1String(it->type_name())));
    return *it;
}

QString history_tier(const nlohmann::ordered_json& response) {
    const auto it = response.find("tier");
    if (it == response.end())
        return QStringLiteral("free");
    if (!it->is_string())
        throw Error(QStringLiteral("history member \"tier\" is %1, not text")
                        .arg(QLatin1String(it->type_name())));
    return QString::fromStdString(it->get<std::string>());
}

qint64 history_limit(const nlohmann::ordered_json& response) {
    const auto it = response.find("limit");
    if (it == response.end())
        return 1;
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<qint64>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
        return it->get<qint64>();
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return static_cast<qint64>(d);
    }
    throw Error(QStringLiteral("history member \"limit\" is %1, not a whole number")
                    .arg(QString::fromStdString(it->dump())));
}

HistoryEntry history_entry(const nlohmann::ordered_json& entry) {
    if (!entry.is_object())
        throw Error(QStringLiteral("history entry is %1, not an object")
                        .arg(QLatin1String(entry.type_name())));
    return HistoryEntry{row_text(entry, "summary", QStringLiteral("No summary")),
                        row_text(entry, "created_at", QString())};
}

DiagnosisResponse history_entry_diagnosis(const nlohmann::ordered_json& entry) {
    if (!entry.is_object())
        throw Error(QStringLiteral("history entry is %1, not an object")
                        .arg(QLatin1String(entry.type_name())));
    const auto it = entry.find("diagnosis");
    if (it == entry.end())
        return Json::object();
    if (!it->is_object())
        throw Error(QStringLiteral("the entry's diagnosis is %1, not a record")
                        .arg(QLatin1String(it->type_name())));
    return *it;
}

} // namespace tray
