#pragma once

#include "tray/diagnosis.h"

#include <QString>

namespace tray {

// ~/.korvel/last_diagnosis.md
QString FALLBACK_PATH();

QString format_diagnosis_markdown(const DiagnosisResponse& diagnosis);
// true when the clipboard took the Markdown; false when it went to FALLBACK_PATH instead.
// A failure to write the fallback file throws.
bool copy_diagnosis(const DiagnosisResponse& diagnosis);

} // namespace tray
