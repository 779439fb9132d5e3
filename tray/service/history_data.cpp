#include "tray/service/history_data.h"

#include "core/errors.h"
#include "core/ipc.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace korvel {

namespace {

using Json = nlohmann::ordered_json;

// A member that the dialog shows as text: a string as it is, absent or null the default, any
// other value as compact JSON.
QString row_text(const Json& entry, const char* name, const QString& fallback) {
    const auto it = entry.find(name);
    if (it == entry.end() || it->is_null())
        return fallback;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(serialize_compact(*it));
}

// A number's value when it is whole and fits in 64 bits.
std::optional<qint64> whole_number(const Json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<qint64>(value.get<std::uint64_t>());
        return std::nullopt;
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    double d = 0;
    if (value.is_number_float()) {
        d = value.get<double>();
    } else if (const std::optional<std::string> text = number_text(value)) {
        const auto r = std::from_chars(text->data(), text->data() + text->size(), d);
        if (r.ec != std::errc())
            return std::nullopt; // out of range: not something a count can be
    } else {
        return std::nullopt;
    }
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
        return static_cast<qint64>(d);
    return std::nullopt;
}

} // namespace

nlohmann::ordered_json history_sessions(nlohmann::ordered_json response) {
    if (!response.is_object())
        return Json::array();
    const auto it = response.find("sessions");
    if (it == response.end() || !it->is_array())
        return Json::array();
    return std::move(*it);
}

QString history_tier(const nlohmann::ordered_json& response) {
    const auto it = response.find("tier");
    if (it == response.end() || !it->is_string())
        return QStringLiteral("free");
    return QString::fromStdString(it->get<std::string>());
}

qint64 history_limit(const nlohmann::ordered_json& response) {
    const auto it = response.find("limit");
    if (it == response.end())
        return 1;
    return whole_number(*it).value_or(1);
}

HistoryEntry history_entry(const nlohmann::ordered_json& entry) {
    if (!entry.is_object())
        return HistoryEntry{QStringLiteral("No summary"), QString()};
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

} // namespace korvel
