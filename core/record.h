#pragma once

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace korvel {

// The analysis service's record, members kept in the order received.
using DiagnosisResponse = nlohmann::ordered_json;

// Numbers keep the text they arrived with where a double or a 64-bit integer would not give it
// back (123456789012345678901234567890, -0, 1e400, 1.50): the reader stores such a number as a
// binary value of this subtype holding its text, and every writer here writes that text. The
// subtype only ever marks number text; nothing writes the library's own binary form.
inline constexpr std::uint8_t NUMBER_TEXT_SUBTYPE = 0x4e;

// A number given as its JSON text (which must be a valid JSON number).
DiagnosisResponse number_from_text(const std::string& text);
// True for a number, whether held as a value or as its text.
bool is_number(const DiagnosisResponse& value);
// The text of a number held as text; nullopt for anything else.
std::optional<std::string> number_text(const DiagnosisResponse& value);

// A member read as text: absent or null gives "", a string its value, any other JSON
// value its compact JSON text (the readers expect text, but no value may stop the program).
QString member_text(const DiagnosisResponse& record, const char* name);

} // namespace korvel

Q_DECLARE_METATYPE(korvel::DiagnosisResponse)
