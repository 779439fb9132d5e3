#pragma once

#include "core/record.h"

#include <QString>

namespace korvel {

// The Markdown text of a diagnosis: the clipboard's text, and the text an assistant gets from
// the MCP server, byte for byte.
QString format_diagnosis_markdown(const DiagnosisResponse& diagnosis);

} // namespace korvel
