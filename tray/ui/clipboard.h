#pragma once

#include "core/markdown.h"
#include "core/paths.h"
#include "core/record.h"

#include <QString>

#include <functional>

namespace korvel {

// true when the clipboard took the Markdown; false when it went to FALLBACK_PATH instead.
// A failure to write the fallback file throws korvel::Error.
bool copy_diagnosis(const DiagnosisResponse& diagnosis);
// The same with the Markdown already made by format_diagnosis_markdown.
bool copy_markdown(const QString& markdown);

// Puts plain text on the system clipboard and tells whether it is really there: false when
// the platform has no system clipboard or another program kept the clipboard.
bool write_system_clipboard(const QString& text);

// The writer copy_diagnosis uses; tests replace it to force either outcome. An empty writer
// restores write_system_clipboard. Returns the writer it replaces. Main thread only.
using ClipboardWriter = std::function<bool(const QString& text)>;
ClipboardWriter set_clipboard_writer(ClipboardWriter writer);

} // namespace korvel
