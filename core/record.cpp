#include "core/record.h"

namespace korvel {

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

} // namespace korvel
