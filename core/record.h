#pragma once

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

namespace korvel {

// The analysis service's record, members kept in the order received.
using DiagnosisResponse = nlohmann::ordered_json;

// A member read as text: absent or null gives "", a string its value, any other JSON
// value its compact JSON text (the readers expect text, but no value may stop the program).
QString member_text(const DiagnosisResponse& record, const char* name);

} // namespace korvel

Q_DECLARE_METATYPE(korvel::DiagnosisResponse)
