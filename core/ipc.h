#pragma once

#include "core/errors.h"
#include "core/record.h"

#include <cstddef>
#include <string>

namespace korvel {

// The most text a record may take, for the writer and every reader of the file alike. Two blanks
// of indent per level make the text of a body nested 500 deep hundreds of times larger than the
// body, and \u escapes make non-ASCII text up to six times larger; past this the record is
// refused rather than written.
inline constexpr std::size_t MAX_IPC_TEXT_BYTES = 64 * 1024 * 1024;

// A record whose text would pass the limit. Its text completes "Could not save the
// diagnosis: ".
class TextTooLarge : public Error {
public:
    TextTooLarge() : Error(std::string("it is too large")) {}
};

// The IPC file's exact text form (two-space indent, ASCII with \u escapes, no final line end).
// Numbers held as text are written as that text. Throws TextTooLarge past `limit` bytes.
std::string serialize_diagnosis(const DiagnosisResponse& diagnosis,
                                std::size_t limit = MAX_IPC_TEXT_BYTES);
// The length of serialize_diagnosis's text, counted without building it (a few ms for the
// largest record); throws TextTooLarge past `limit`.
std::size_t diagnosis_text_size(const DiagnosisResponse& diagnosis,
                                std::size_t limit = MAX_IPC_TEXT_BYTES);
// The same text on one line, without blanks: how a record travels inside other JSON (the MCP
// server's answers) and how a non-text member is shown as text.
std::string serialize_compact(const DiagnosisResponse& value,
                              std::size_t limit = MAX_IPC_TEXT_BYTES);
// Reads the IPC file's text back (strict, nesting-limited) with the writer's own size limit, so
// whatever the writer wrote is read. Throws korvel::Error with the reader's text.
DiagnosisResponse parse_diagnosis_text(const std::string& text);
// Writes IPC_PATH through last_diagnosis.tmp and one rename, flushed to disk; the folder and
// the file are owner-only. Throws korvel::Error (TextTooLarge included) on failure, leaving the
// previous file intact and no temporary file behind.
void write_diagnosis(const DiagnosisResponse& diagnosis);
// The same with the text already made by serialize_diagnosis.
void write_diagnosis_text(const std::string& text);

} // namespace korvel
