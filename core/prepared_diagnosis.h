#pragma once

#include "core/record.h"

#include <QMetaType>
#include <QString>

#include <optional>
#include <string>

namespace korvel {

// Everything the main thread needs to deliver one diagnosis, made where the answer was read.
// A record of millions of values costs seconds to copy, render and free; its texts cost a
// memory copy. So the record itself never reaches the main thread.
struct PreparedDiagnosis {
    std::string ipc_text;           // serialize_diagnosis's text
    QString markdown;               // format_diagnosis_markdown's text
    std::optional<QString> summary; // member_text of "summary" when the member is there
};

// Throws TextTooLarge when the IPC text would pass MAX_IPC_TEXT_BYTES.
PreparedDiagnosis prepare_diagnosis(const DiagnosisResponse& diagnosis);

} // namespace korvel

Q_DECLARE_METATYPE(korvel::PreparedDiagnosis)
