#pragma once

// The history response read as the dialog shows it: pure data, no network, no widgets.

#include "core/record.h"

#include <QString>
#include <QtGlobal>

namespace korvel {

// The history response's members. An answer may be odd but harmless: a member of the wrong
// type gives its default, and each entry is shown on its own, so nothing here throws.
// `sessions`: the entries in the order received; absent or not a list gives an empty list.
// (Taken by value: the dialog moves a large response in rather than copying it.)
nlohmann::ordered_json history_sessions(nlohmann::ordered_json response);
// `tier`: text, "free" when absent or not text.
QString history_tier(const nlohmann::ordered_json& response);
// `limit`: a whole number, 1 when absent or not a whole number within 64 bits.
qint64 history_limit(const nlohmann::ordered_json& response);

// The dialog lists at most this many entries (the first ones); its label says how many more
// there were. A body of tiny entries can hold millions.
inline constexpr qsizetype MAX_HISTORY_ROWS = 1000;

// One history entry's row texts: `summary` ("No summary" when absent or null) and `created_at`
// (empty when absent or null); any other value that is not text shows as compact JSON. An
// entry that is not an object gives the defaults.
struct HistoryEntry {
    QString summary;
    QString created_at;
};
HistoryEntry history_entry(const nlohmann::ordered_json& entry);

// The entry's `diagnosis` record, an empty record when absent. Throws korvel::Error when it is
// present but not an object.
DiagnosisResponse history_entry_diagnosis(const nlohmann::ordered_json& entry);

} // namespace korvel
