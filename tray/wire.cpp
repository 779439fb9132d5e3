#include "tray/wire.h"

#include "tray/errors.h"

namespace tray {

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
    return nlohmann::ordered_json::parse(body);
}

nlohmann::ordered_json fetch_history(const QString&) {
    throw Error(QStringLiteral("not built yet"));
}

} // namespace tray
