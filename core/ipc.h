#pragma once

#include "core/record.h"

#include <string>

namespace korvel {

// The IPC file's exact text form (two-space indent, ASCII with \u escapes, no final line end).
std::string serialize_diagnosis(const DiagnosisResponse& diagnosis);
// The same text on one line, without blanks: how a record travels inside other JSON (the MCP
// server's answers) and how a non-text member is shown as text.
std::string serialize_compact(const DiagnosisResponse& value);
// Writes IPC_PATH through last_diagnosis.tmp and one rename; throws korvel::Error on failure,
// leaving the previous file intact.
void write_diagnosis(const DiagnosisResponse& diagnosis);

} // namespace korvel
