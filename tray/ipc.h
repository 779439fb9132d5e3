#pragma once

#include "tray/diagnosis.h"

#include <string>

namespace tray {

// The IPC file's exact text form (two-space indent, ASCII with \u escapes, no final line end).
std::string serialize_diagnosis(const DiagnosisResponse& diagnosis);
// Writes IPC_PATH through last_diagnosis.tmp and one rename; throws tray::Error on failure,
// leaving the previous file intact.
void write_diagnosis(const DiagnosisResponse& diagnosis);

} // namespace tray
