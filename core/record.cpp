/*
 * Packs number text into a tagged binary value and unpacks it again, so the rest of the program
 * can ask for a number or a member's text without knowing how it is held.
 */
#include "core/record.h"

#include "core/ipc.h"

namespace korvel {

DiagnosisResponse number_from_text(const std::string& text) {
    return DiagnosisResponse::binary(
        DiagnosisResponse::binary_t::container_type(text.begin(), text.end()), NUMBER_TEXT_SUBTYPE);
}

std::optional<std::string> number_text(const DiagnosisResponse& value) {
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != NUMBER_TEXT_SUBTYPE)
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

bool is_number(const DiagnosisResponse& value) {
    // The library's own test is false for a binary value, so number text needs the second one.
    return value.is_number() || number_text(value).has_value();
}

QString member_text(const DiagnosisResponse& record, const char* name) {
    if (!record.is_object())
        return QString();
    const auto it = record.find(name);
    if (it == record.end() || it->is_null())
        return QString();
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    // Objects and arrays come out as JSON too.
    return QString::fromStdString(serialize_compact(*it));
}

} // namespace korvel
